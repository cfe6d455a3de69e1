// Work that the next frame does not need, run once that frame is painted.

// A window that paints no frame (hidden, or put away to the tray) still gets its work done.
const NO_FRAME_MS = 100;

/** Runs `work` after the next frame is painted, or after a short while if none comes; the answer cancels it. */
export function after_paint(work: () => void): () => void {
  let done = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    cancelAnimationFrame(frame);
    // The frame's callbacks run before it is painted: the work waits one more task.
    timer = setTimeout(work, 0);
  };
  const fallback = setTimeout(run, NO_FRAME_MS);
  const frame = requestAnimationFrame(run);
  return () => {
    done = true;
    clearTimeout(fallback);
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
