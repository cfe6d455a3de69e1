import { describe, expect, it } from 'vitest';
import { frame_policy, message_frame_html, without_refresh } from './message_frame';

describe('message frame document', () => {
  it.each<[boolean, string]>([
    [false, "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; font-src data:; media-src data:"],
    [
      true,
      "default-src 'none'; img-src data: cid: https: http:; style-src 'unsafe-inline' https: http:; font-src data: https: http:; media-src data: https: http:",
    ],
  ])('policy with remote sources %s', (remote, policy) => {
    expect(frame_policy(remote)).toBe(policy);
    const doc = message_frame_html('<p>x</p>', remote);
    expect(doc.startsWith(`<!DOCTYPE html><meta http-equiv="Content-Security-Policy" content="${policy}">`)).toBe(true);
    expect(doc.includes('visibility: hidden')).toBe(!remote);
  });

  it.each<[string, string, boolean]>([
    ['a doctype of the mail is dropped', '  <!DOCTYPE html PUBLIC "x">\n<p>corps</p>', false],
    ['a refresh is dropped', '<meta http-equiv="Refresh" content="0;url=http://x/">\n<p>corps</p>', false],
    ['a refresh without quotes, in capitals', '<META HTTP-EQUIV=REFRESH CONTENT=1><p>corps</p>', false],
    ['a mail that speaks of refreshing keeps its text', '<p>corps: refresh</p>', true],
  ])('%s', (_name, html, kept_as_is) => {
    const doc = message_frame_html(html, false);
    expect(doc).toContain('corps');
    expect(/<!doctype html public|http-equiv="?refresh/i.test(doc)).toBe(false);
    expect(without_refresh(html) === html).toBe(kept_as_is || /^\s*<!doctype/i.test(html));
  });
});
