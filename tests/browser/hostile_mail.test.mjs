// A hostile message in the reader, in Chromium through the web host: no script of the mail
// runs, nothing remote is fetched until the user asks for remote images (and then only
// images, styles, fonts and media), no form is sent, and the frame never reaches the page.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { start_session } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

const FIXTURE = fileURLToPath(new URL('../fixtures/mail/hostile.html', import.meta.url));
const LIMIT_MS = 30000;
// What remote images allow: images, style sheets, fonts and media (and Chromium's prefetch,
// which tells the sender no more than an image does); never scripts, frames, plug-ins, forms,
// pings or a refresh. One path prefix a line, shared with the desktop test.
const LOADABLE = (await readFile(fileURLToPath(new URL('../fixtures/mail/hostile_loadable.txt', import.meta.url)), 'utf8'))
  .split('\n')
  .filter((line) => line !== '');
const loadable = (path) => LOADABLE.some((prefix) => path.startsWith(`/${prefix}`));

/** An HTTP server on 127.0.0.1 that notes the path of every request it gets. */
async function start_counter() {
  const paths = [];
  const server = createServer((request, response) => {
    paths.push(request.url);
    response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, paths, stop: () => new Promise((done) => server.close(done)) };
}

describe('hostile mail in the reader', () => {
  let counter;
  let server;
  let session;
  let page;

  before(async () => {
    counter = await start_counter();
    server = await start_mail_server({ eve: [] });
    const html = (await readFile(FIXTURE, 'utf8')).replaceAll('ORIGIN', counter.origin);
    const eml = join(server.dir, 'hostile.eml');
    await writeFile(
      eml,
      ['From: Eve <eve@example.com>', 'To: eve@example.com', 'Subject: Facture impayée', 'MIME-Version: 1.0',
        'Content-Type: text/html; charset=utf-8', '', html].join('\r\n'),
    );
    await server.add_messages('eve', 'INBOX', '--eml', eml);
    // A mail whose only remote picture has an unquoted source.
    const unquoted = join(server.dir, 'unquoted.eml');
    await writeFile(
      unquoted,
      ['From: Shop <shop@example.com>', 'To: eve@example.com', 'Subject: Image sans guillemets', 'MIME-Version: 1.0',
        'Content-Type: text/html; charset=utf-8', '', `<p>Promo</p><img src=${counter.origin}/img-only-unquoted.png>`].join('\r\n'),
    );
    await server.add_messages('eve', 'INBOX', '--eml', unquoted);
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    page = await session.open();
    await page.evaluate(
      (port) =>
        window.__ovmail.invoke_command('account_save', {
          account: { id: '', name: 'Eve', email: 'eve@example.com', displayName: 'Eve', username: 'eve', password: 'secret',
            imapHost: 'localhost', imapPort: port, imapSsl: true, smtpHost: 'localhost', smtpPort: 587,
            smtpSecurity: 'STARTTLS', signature: '', colorIndex: 0 },
        }),
      server.port,
    );
    await page.reload();
  });
  after(async () => {
    await session?.close();
    await server?.stop();
    await counter?.stop();
  });

  it('runs no script, fetches nothing remote and keeps the page out of reach', async () => {
    await page.locator('.list .row', { hasText: 'Facture impayée' }).click();
    const frame = page.frameLocator('.body-frame');
    await frame.locator('#marker').waitFor({ timeout: LIMIT_MS });
    assert.equal(await page.locator('.body-frame').getAttribute('sandbox'), 'allow-same-origin allow-scripts');
    // The frame's load event comes after every load it tried, blocked or not.
    await page.waitForFunction(() => document.querySelector('.body-frame')?.contentDocument?.readyState === 'complete', null, {
      timeout: LIMIT_MS,
    });
    // The page's own handlers run in the frame although the frame runs no script.
    const handled = await page.evaluate(() => {
      const doc = document.querySelector('.body-frame').contentDocument;
      let presses = 0;
      window.addEventListener('ovmail-frame-pointerdown', () => presses++);
      doc.getElementById('marker').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      doc.getElementById('ping-link').dispatchEvent(click);
      return [presses, click.defaultPrevented];
    });
    assert.deepEqual(handled, [1, true]);
    await frame.locator('#submit').click();
    await frame.locator('#js-link').click();
    await frame.locator('#ping-link').click();
    // A command sent now returns after anything the clicks started.
    await page.evaluate(() => window.__ovmail.invoke_command('accounts'));
    assert.deepEqual(counter.paths, []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await page.title(), 'ORVELO Mail');
    assert.equal(await frame.locator('#marker').count(), 1, 'the frame stayed on the message');
    // The mail's own cover stays inside the frame: the page's rows still take clicks.
    await page.locator('.list .row', { hasText: 'Facture impayée' }).click();
  });

  it('loads remote images, styles, fonts and media only once asked, and still no script', async () => {
    await page.locator('.remote-bar button', { hasText: 'Afficher les images' }).click();
    await page.locator('.remote-bar').waitFor({ state: 'detached' });
    const until = Date.now() + LIMIT_MS;
    while (!counter.paths.includes('/img-quoted.png') && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    assert.ok(counter.paths.includes('/img-quoted.png'), counter.paths.join(' '));
    await page.waitForFunction(() => document.querySelector('.body-frame')?.contentDocument?.readyState === 'complete');
    const refused = counter.paths.filter((path) => !loadable(path));
    assert.deepEqual(refused, []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.deepEqual(session.page_errors, []);
  });

  it('offers the remote picture of a mail whose only one has an unquoted source', async () => {
    await page.locator('.list .row', { hasText: 'Image sans guillemets' }).click();
    await page.locator('.remote-bar button', { hasText: 'Afficher les images' }).click({ timeout: LIMIT_MS });
    const until = Date.now() + LIMIT_MS;
    while (!counter.paths.includes('/img-only-unquoted.png') && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    assert.ok(counter.paths.includes('/img-only-unquoted.png'), counter.paths.join(' '));
  });
});
