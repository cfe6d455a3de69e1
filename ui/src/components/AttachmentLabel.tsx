// An attachment as the reader and the composer show it: its badge, name and size.
import { attachment_badge, size_text } from '../lib/format';

export function AttachmentLabel({ name, size }: { name: string; size: number }) {
  return (
    <>
      <span class="ext">{attachment_badge(name)}</span>
      <span class="att-name">{name}</span>
      <span class="att-size">{size_text(size)}</span>
    </>
  );
}
