import { describe, expect, it } from 'vitest';
import { EDGE, place_menu, type MenuAnchor } from './menu_place';

const WINDOW = { width: 900, height: 560 };
const MENU = { width: 220, height: 300 };
const button = { left: 700, top: 40, right: 760, bottom: 70 };

describe('place_menu', () => {
  it.each<[string, MenuAnchor, { left: number; top: number }]>([
    ['at a point with room', { kind: 'point', x: 100, y: 50 }, { left: 100, top: 50 }],
    ['at a point near the right edge', { kind: 'point', x: 850, y: 50 }, { left: 900 - 220 - EDGE, top: 50 }],
    ['at a point near the bottom edge', { kind: 'point', x: 100, y: 500 }, { left: 100, top: 560 - 300 - EDGE }],
    ['keeping the room asked for', { kind: 'point', x: 850, y: 540, keep_right: 240, keep_bottom: 380 }, { left: 660, top: 180 }],
    ['below a button, its right edge aligned', { kind: 'below', ...button }, { left: 540, top: 74 }],
    ['below a button near the left edge', { kind: 'below', ...button, left: 0, right: 30 }, { left: EDGE, top: 74 }],
    ['above a button at the bottom', { kind: 'below', left: 700, right: 760, top: 500, bottom: 530 }, { left: 540, top: 196 }],
    ['beside an entry with room on the right', { kind: 'beside', left: 100, right: 320, top: 100, bottom: 130 }, { left: 316, top: 95 }],
    ['beside an entry near the right edge: to its left', { kind: 'beside', left: 600, right: 820, top: 100, bottom: 130 }, { left: 384, top: 95 }],
    ['beside an entry low in the window: moved up', { kind: 'beside', left: 100, right: 320, top: 500, bottom: 530 }, { left: 316, top: 256 }],
  ])('%s', (_name, anchor, expected) => {
    expect(place_menu(anchor, MENU, WINDOW)).toEqual(expected);
  });

  it.each<[string, MenuAnchor]>([
    ['point', { kind: 'point', x: 10, y: 10 }],
    ['below', { kind: 'below', ...button }],
    ['beside', { kind: 'beside', left: 0, right: 60, top: 0, bottom: 30 }],
  ])('keeps a menu taller than the window at its top edge: %s', (_name, anchor) => {
    expect(place_menu(anchor, { width: 220, height: 700 }, WINDOW).top).toBe(EDGE);
  });
});
