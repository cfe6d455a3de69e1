import { describe, expect, it } from 'vitest';
import { choose_view } from './views';

describe('choose_view', () => {
  it.each([
    ['', 'main'],
    ['?token=abc&window=main', 'main'],
    ['?compose=1&mode=new&account=a', 'compose'],
    ['?message=1&compose=1', 'compose'],
    ['?compose=1&message=1', 'compose'],
    ['?calendar=1', 'calendar'],
    ['?settings=1&tab=rules', 'settings'],
    ['?message=1&print=1', 'message'],
    ['?print=1&account=a', 'print'],
    ['?compose=', 'compose'],
    ['?print', 'print'],
    ['?Compose=1', 'main'],
    ['?account=compose', 'main'],
  ])('"%s" shows %s', (search, expected) => {
    expect(choose_view(new URLSearchParams(search))).toBe(expected);
  });
});
