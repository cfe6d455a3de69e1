// A phone's mail in the reader, in Chromium through the web host and a real Dovecot: three
// texts with a photo after the first and the second, each text shown once and in order, the
// photos drawn where they stand, and only the photos listed as attachments; both themes.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { deflateSync } from 'node:zlib';
import { WAIT_MS, call, mail_account, screenshot_themes, start_session, until } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

/** A PNG of `width` × `height` in one colour, as a phone's photo stands in for one. */
function png(width, height, [r, g, b]) {
  const crc_table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crc_table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', pixels),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const photo = (name, colour) => [
  '--p',
  `Content-Type: image/png; name="${name}"`,
  `Content-Disposition: inline; filename="${name}"`,
  'Content-Transfer-Encoding: base64',
  '',
  png(240, 120, colour).toString('base64').replace(/.{76}/g, '$&\r\n'),
];

const TEXTS = ['Voici les photos de la randonnée :', 'Et voici le lac, au retour.', 'Bises,\nLéa'];

const PHONE = [
  'From: Léa Martin <lea@example.com>',
  'To: alice@example.com',
  'Subject: Photos du week-end',
  'Date: Sat, 14 Jun 2025 18:02:00 +0200',
  'MIME-Version: 1.0',
  'Content-Type: multipart/mixed; boundary="p"',
  '',
  '--p',
  'Content-Type: text/plain; charset=utf-8',
  '',
  TEXTS[0],
  ...photo('IMG_0412.png', [46, 125, 50]),
  '--p',
  'Content-Type: text/plain; charset=utf-8',
  '',
  TEXTS[1],
  ...photo('IMG_0415.png', [21, 101, 192]),
  '--p',
  'Content-Type: text/plain; charset=utf-8',
  '',
  TEXTS[2],
  '--p--',
  '',
].join('\r\n');

describe('a phone\'s mail in the reader', () => {
  let server;
  let session;
  let page;

  before(async () => {
    server = await start_mail_server({ alice: [] });
    const eml = join(server.dir, 'phone.eml');
    await writeFile(eml, PHONE);
    await server.add_messages('alice', 'INBOX', '--eml', eml);
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    page = await session.open();
    await page.setViewportSize({ width: 1280, height: 900 });
    await call(page, 'account_save', { account: mail_account('Alice', 'alice', server.port) });
    await page.reload();
  });
  after(async () => {
    await session?.close();
    await server?.stop();
  });

  it('shows every text once in order with the photos where they stand, and lists the photos alone', async (t) => {
    await page.locator('.list .row', { hasText: 'Photos du week-end' }).click({ timeout: WAIT_MS });
    const frame = page.frameLocator('.body-frame');
    await frame.locator('img').nth(1).waitFor({ timeout: WAIT_MS });
    // What the frame shows, top to bottom: texts and pictures by their place on the page.
    const shown = await until('the photos drawn', async () => {
      const items = await frame.locator('body').evaluate((body) =>
        [...body.querySelectorAll('div, img')]
          .filter((node) => node.tagName === 'IMG' || (node.children.length === 0 && node.textContent.trim() !== ''))
          .map((node) => ({
            top: node.getBoundingClientRect().top,
            what: node.tagName === 'IMG' ? `image ${node.alt} ${node.naturalWidth}×${node.naturalHeight}` : node.textContent,
          })),
      );
      return items.every((item) => !item.what.startsWith('image') || !item.what.endsWith(' 0×0')) && items;
    });
    assert.deepEqual(
      shown.sort((a, b) => a.top - b.top).map((item) => item.what),
      [TEXTS[0], 'image IMG_0412.png 240×120', TEXTS[1], 'image IMG_0415.png 240×120', TEXTS[2]],
    );
    assert.deepEqual(await page.locator('.attachments .att-name').allInnerTexts(), ['IMG_0412.png', 'IMG_0415.png']);
    assert.equal(await page.locator('.reader-head').getByText('pièce jointe').count(), 0);
    await screenshot_themes(session, page, t, 'reader-phone-mail');
  });
});
