// Right clicks show the system's menu only where it serves: in text fields
// and on selected text. Views with a menu of their own cancel the event first.

const EDITABLE = "input, textarea, [contenteditable=''], [contenteditable='true']";

function wants_system_menu(doc: Document, event: MouseEvent): boolean {
  const target = event.target as Node | null;
  const element = target?.nodeType === Node.ELEMENT_NODE ? (target as Element) : target?.parentElement;
  if (element?.closest(EDITABLE)) return true;
  const selection = doc.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString().trim() !== '';
}

/** Installs the guard on a document, the page's own or a message frame's; answers its removal. */
export function context_menu_guard(doc: Document): () => void {
  const guard = (event: MouseEvent) => {
    if (event.defaultPrevented) return;
    if (!wants_system_menu(doc, event)) event.preventDefault();
  };
  doc.addEventListener('contextmenu', guard);
  return () => doc.removeEventListener('contextmenu', guard);
}
