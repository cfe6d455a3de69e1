import { describe, expect, it } from 'vitest';
import type { MessageView } from '../../lib/types';
import { MessageCache } from './message_cache';

const view = (html: string): MessageView => ({
  subject: '',
  fromName: '',
  fromAddress: '',
  to: '',
  cc: '',
  date: 0,
  html,
  remoteImages: false,
  attachments: [],
});

describe('message cache of the window', () => {
  it.each<[string, number, number, string[], string[]]>([
    ['keeps every view under the bounds', 3, 1e6, ['a', 'b', 'c'], ['a', 'b', 'c']],
    ['drops the least recently used past the count', 2, 1e6, ['a', 'b', 'c'], ['b', 'c']],
    ['drops the oldest past the byte bound', 10, 2 * (2 * 1000 + 512), ['a', 'b', 'c'], ['b', 'c']],
  ])('%s', (_name, entries, bytes, keys, kept) => {
    const cache = new MessageCache(entries, bytes);
    for (const key of keys) cache.set(key, view('x'.repeat(1000)));
    expect(keys.filter((key) => cache.get(key))).toEqual(kept);
    expect(cache.weight).toBeLessThanOrEqual(bytes);
  });

  it('keeps a view that was read again over older ones', () => {
    const cache = new MessageCache(2, 1e6);
    cache.set('a', view('1'));
    cache.set('b', view('2'));
    cache.get('a');
    cache.set('c', view('3'));
    expect([cache.get('a')?.html, cache.get('b'), cache.get('c')?.html]).toEqual(['1', undefined, '3']);
  });

  it('does not keep a body larger than the whole bound, and counts a replaced view once', () => {
    const cache = new MessageCache(10, 5000);
    cache.set('big', view('x'.repeat(10000)));
    expect(cache.size).toBe(0);
    cache.set('a', view('x'));
    cache.set('a', view('xy'));
    expect([cache.size, cache.weight]).toEqual([1, 2 * 2 + 512]);
  });
});
