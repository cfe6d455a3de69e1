// The message views this window has fetched, so that opening a message again needs no
// command. Kept in memory for the window's life but bounded, by count and by the size of their
// HTML: the least recently opened go first.
import type { MessageView } from '../../lib/types';

export const MESSAGE_CACHE_ENTRIES = 200;
export const MESSAGE_CACHE_BYTES = 32 * 1024 * 1024;

function weight(view: MessageView): number {
  // UTF-16 code units, two bytes each; the other fields are small beside the body.
  return 2 * (view.html.length + view.subject.length + view.to.length + view.cc.length) + 512;
}

export class MessageCache {
  private readonly views = new Map<string, MessageView>();
  private bytes = 0;

  constructor(
    private readonly max_entries = MESSAGE_CACHE_ENTRIES,
    private readonly max_bytes = MESSAGE_CACHE_BYTES,
  ) {}

  get size(): number {
    return this.views.size;
  }

  get weight(): number {
    return this.bytes;
  }

  get(key: string): MessageView | undefined {
    const view = this.views.get(key);
    if (view) {
      this.views.delete(key);
      this.views.set(key, view);
    }
    return view;
  }

  set(key: string, view: MessageView): void {
    this.delete(key);
    const size = weight(view);
    // A body larger than the whole bound is shown but not kept.
    if (size > this.max_bytes) return;
    this.views.set(key, view);
    this.bytes += size;
    for (const [oldest, old] of this.views) {
      if (this.views.size <= this.max_entries && this.bytes <= this.max_bytes) break;
      this.views.delete(oldest);
      this.bytes -= weight(old);
    }
  }

  delete(key: string): void {
    const old = this.views.get(key);
    if (!old) return;
    this.views.delete(key);
    this.bytes -= weight(old);
  }
}
