// A menu drawn over the window, at the window's own level: no pane that scrolls or clips can cut
// it. It measures itself before it is painted and opens whole inside the window, near its anchor.
import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { FRAME_POINTERDOWN } from '../lib/message_frame';
import { place_menu, type MenuAnchor } from '../lib/menu_place';

interface FloatingMenuProps {
  anchor: MenuAnchor;
  /** Classes beside `menu` ("submenu" for a menu opened from an entry). */
  extra?: string;
  children: ComponentChildren;
  onMouseEnter?: () => void;
}

export function FloatingMenu({ anchor, extra, children, onMouseEnter }: FloatingMenuProps) {
  const element = useRef<HTMLDivElement>(null);
  const [place, set_place] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const menu = element.current;
    if (!menu) return;
    set_place(
      place_menu(anchor, { width: menu.offsetWidth, height: menu.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }),
    );
  }, [JSON.stringify(anchor)]);
  return createPortal(
    <div
      ref={element}
      class={extra ? `menu ${extra}` : 'menu'}
      role="menu"
      style={place ? { left: `${place.left}px`, top: `${place.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}
      onClick={(event) => event.stopPropagation()}
      onMouseEnter={onMouseEnter}
    >
      {children}
    </div>,
    document.body,
  );
}

/** The anchor of a menu hanging below, or opening beside, an element. */
export function anchor_of(kind: 'below' | 'beside', element: Element): MenuAnchor {
  const rect = element.getBoundingClientRect();
  return { kind, left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
}

/**
 * While a menu is open, a press outside any menu, a press in the message frame, Escape, the
 * window losing the focus or being resized close it.
 */
export function useMenuDismiss(open: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const dismiss = () => latest.current();
    const on_press = (event: Event) => {
      if (!(event.target instanceof Element) || !event.target.closest('.menu')) dismiss();
    };
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') dismiss();
    };
    window.addEventListener('pointerdown', on_press, true);
    window.addEventListener(FRAME_POINTERDOWN, dismiss);
    window.addEventListener('keydown', on_key);
    window.addEventListener('blur', dismiss);
    window.addEventListener('resize', dismiss);
    return () => {
      window.removeEventListener('pointerdown', on_press, true);
      window.removeEventListener(FRAME_POINTERDOWN, dismiss);
      window.removeEventListener('keydown', on_key);
      window.removeEventListener('blur', dismiss);
      window.removeEventListener('resize', dismiss);
    };
  }, [open]);
}
