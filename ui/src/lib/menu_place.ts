// Where a menu opens: whole inside the window, as near its anchor as the room allows.

/** What a menu opens from: a point (a right click), a button it hangs below, or an entry it opens beside. */
export type MenuAnchor =
  | { kind: 'point'; x: number; y: number; keep_right?: number; keep_bottom?: number }
  | { kind: 'below'; left: number; top: number; right: number; bottom: number }
  | { kind: 'beside'; left: number; top: number; right: number; bottom: number };

export interface Size {
  width: number;
  height: number;
}

/** The space kept between a menu and the window's edges. */
export const EDGE = 4;

function clamp(value: number, size: number, room: number): number {
  return Math.max(EDGE, Math.min(value, room - EDGE - size));
}

/**
 * The top left corner of a menu of `menu` size. At a point it opens to the right and down,
 * keeping at least `keep_right` and `keep_bottom` from the window's edges; below a button it
 * aligns to the button's right edge, and goes above it when it has no room below; beside an
 * entry it opens to the right, else to the left. In every case it stays inside the window.
 */
export function place_menu(anchor: MenuAnchor, menu: Size, window: Size): { left: number; top: number } {
  switch (anchor.kind) {
    case 'point': {
      const right = Math.max(anchor.keep_right ?? 0, menu.width + EDGE);
      const bottom = Math.max(anchor.keep_bottom ?? 0, menu.height + EDGE);
      return {
        left: Math.max(EDGE, Math.min(anchor.x, window.width - right)),
        top: Math.max(EDGE, Math.min(anchor.y, window.height - bottom)),
      };
    }
    case 'below': {
      const gap = 4;
      let top = anchor.bottom + gap;
      if (top + menu.height > window.height - EDGE && anchor.top - gap - menu.height >= EDGE) {
        top = anchor.top - gap - menu.height;
      }
      return { left: clamp(anchor.right - menu.width, menu.width, window.width), top: clamp(top, menu.height, window.height) };
    }
    case 'beside': {
      const overlap = 4;
      let left = anchor.right - overlap;
      if (left + menu.width > window.width - EDGE) left = anchor.left + overlap - menu.width;
      return { left: clamp(left, menu.width, window.width), top: clamp(anchor.top - 5, menu.height, window.height) };
    }
  }
}
