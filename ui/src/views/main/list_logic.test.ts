import { describe, expect, it } from 'vitest';
import type { Summary } from '../../lib/types';
import {
  apply_change,
  filter_items,
  group_by_folder,
  item_key,
  key_range,
  newest_first,
  rows_in_view,
  scroll_top_showing,
  view_blocks,
  type ListItem,
} from './list_logic';

const item = (acc: string, fld: string, uid: number, more: Partial<Summary> = {}): ListItem => ({
  uid,
  subject: `Sujet ${uid}`,
  fromName: '',
  fromAddress: 'a@example.com',
  date: 1000,
  seen: false,
  flagged: false,
  answered: false,
  size: 0,
  to: '',
  hasAttachment: false,
  category: 0,
  ...more,
  acc,
  fld,
});

const a1 = item('a', 'INBOX', 1, { date: 3000 });
const a2 = item('a', 'INBOX', 2, { date: 1000, fromName: 'Émile Zola' });
const b1 = item('b', 'INBOX', 1, { date: 1000, subject: 'Réunion' });
const a3 = item('a', 'Archives', 3, { date: 2000 });
const keys = (items: ListItem[]) => items.map(item_key);

describe('message list rules', () => {
  it('orders merged lists newest first, then by UID', () => {
    expect(keys(newest_first([[a2, a1], [b1, a3]]))).toEqual(['a|INBOX|1', 'a|Archives|3', 'a|INBOX|2', 'b|INBOX|1']);
  });

  it.each<[string, string, ListItem[]]>([
    ['a blank filter keeps all', '  ', [a1, a2, b1]],
    ['by subject, without case', 'RÉUNION', [b1]],
    ['by sender name', 'zola', [a2]],
    ['by address', 'example.com', [a1, a2, b1]],
  ])('filter: %s', (_name, text, expected) => {
    expect(filter_items([a1, a2, b1], text)).toEqual(expected);
  });

  it.each<[string, string, string, string[] | null]>([
    ['downwards', 'a|INBOX|1', 'b|INBOX|1', ['a|INBOX|1', 'a|INBOX|2', 'b|INBOX|1']],
    ['upwards', 'b|INBOX|1', 'a|INBOX|2', ['a|INBOX|2', 'b|INBOX|1']],
    ['an anchor no longer listed', 'x|INBOX|9', 'a|INBOX|1', null],
  ])('range %s', (_name, anchor, key, expected) => {
    expect(key_range([a1, a2, b1], anchor, key)).toEqual(expected);
  });

  it('groups by account and folder in the order of first occurrence', () => {
    const groups = group_by_folder([a2, b1, a3, a1]);
    expect(groups.map((group) => [group.account, group.folder, group.uids])).toEqual([
      ['a', 'INBOX', [2, 1]],
      ['b', 'INBOX', [1]],
      ['a', 'Archives', [3]],
    ]);
  });

  it('applies a change to the listed items only, and leaves an untouched list as it is', () => {
    const list = [a1, a2];
    expect(apply_change(list, { keys: new Set(['b|INBOX|1']), seen: true })).toBe(list);
    expect(apply_change(list, { keys: new Set(['a|INBOX|2']), seen: true }).map((i) => i.seen)).toEqual([false, true]);
    expect(keys(apply_change(list, { keys: new Set(['a|INBOX|1']), remove: true }))).toEqual(['a|INBOX|2']);
  });

  // Rows 50 px high, a view 200 px high (4 rows), blocks of 5 rows.
  it.each<[string, number, number, { start: number; end: number }]>([
    ['at the top', 0, 1000, { start: 0, end: 10 }],
    ['scrolled mid-row', 1025, 1000, { start: 15, end: 30 }],
    ['at the bottom', 49800, 1000, { start: 990, end: 1000 }],
    ['a short list', 0, 3, { start: 0, end: 3 }],
    ['scrolled past a list that shrank', 49800, 10, { start: 10, end: 10 }],
    ['an empty list', 0, 0, { start: 0, end: 0 }],
  ])('rows drawn: %s', (_name, top, count, expected) => {
    expect(rows_in_view(top, 200, count, 50, 5)).toEqual(expected);
  });

  it('draws the same rows while the view moves within its blocks, and at least a block more on each side', () => {
    expect(view_blocks(1000, 200, 50, 5)).toEqual(view_blocks(1040, 160, 50, 5));
    expect(view_blocks(1000, 200, 50, 5)).not.toEqual(view_blocks(1300, 200, 50, 5));
    for (let top = 0; top < 5000; top += 37) {
      const { start, end } = rows_in_view(top, 200, 1000, 50, 5);
      expect(start).toBeLessThanOrEqual(Math.max(0, Math.floor(top / 50) - 5));
      expect(end).toBeGreaterThanOrEqual(Math.ceil((top + 200) / 50) + 5);
    }
  });

  it.each<[string, number, number, number]>([
    ['a row in view stays', 100, 3, 100],
    ['a row above comes to the top', 500, 3, 150],
    ['a row below comes to the bottom', 0, 10, 350],
    ['a row ending at the bottom edge stays', 0, 3, 0],
    ['a row cut at the top shows whole', 160, 3, 150],
  ])('scrolling to a row: %s', (_name, top, index, expected) => {
    expect(scroll_top_showing(top, 200, index, 50)).toEqual(expected);
  });
});
