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
const ESCAPED = fileURLToPath(new URL('../fixtures/mail/script_past_the_policy.html', import.meta.url));
const LIMIT_MS = 30000;
// What remote images allow: images, style sheets, fonts and media (and Chromium's prefetch,
// which tells the sender no more than an image does); never scripts, frames, plug-ins, forms,
// pings or a refresh. One path prefix a line, shared with the desktop test.
const LOADABLE = (await readFile(fileURLToPath(new URL('../fixtures/mail/hostile_loadable.txt', import.meta.url)), 'utf8'))
  .split('\n')
  .filter((line) => line !== '');
const loadable = (path) => LOADABLE.some((prefix) => path.startsWith(`/${prefix}`));

/** The frame that shows the message. */
function message_frame(page) {
  const frame = page.frames().find((candidate) => candidate.url().endsWith('/frame.html'));
  assert.ok(frame, page.frames().map((candidate) => candidate.url()).join(' '));
  return frame;
}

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

/** A session whose account's inbox holds `mails` ({ from, subject, html }). */
async function session_with_mail(mails, env = {}) {
  const server = await start_mail_server({ eve: [] });
  for (const [index, mail] of mails.entries()) {
    const eml = join(server.dir, `mail-${index}.eml`);
    await writeFile(
      eml,
      [`From: ${mail.from}`, 'To: eve@example.com', `Subject: ${mail.subject}`, 'MIME-Version: 1.0',
        'Content-Type: text/html; charset=utf-8', '', mail.html].join('\r\n'),
    );
    await server.add_messages('eve', 'INBOX', '--eml', eml);
  }
  const session = await start_session({ env: { SSL_CERT_FILE: server.ca, ...env } });
  const page = await session.open();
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
  return { server, session, page };
}

describe('a script of a mail with the frame\'s policy removed', () => {
  let opened;

  before(async () => {
    opened = await session_with_mail([{ from: 'Eve <eve@example.com>', subject: 'Facture impayée', html: await readFile(ESCAPED, 'utf8') }], {
      OVMAIL_TEST_NO_FRAME_POLICY: '1',
    });
  });
  after(async () => {
    await opened?.session.close();
    await opened?.server.stop();
  });

  it('runs in its own origin only: no page document, no bridge, no command', async () => {
    const { page, session } = opened;
    await page.evaluate(() => {
      window.__presses = 0;
      window.addEventListener('ovmail-frame-pointerdown', () => window.__presses++);
    });
    await page.locator('.list .row', { hasText: 'Facture impayée' }).click();
    const marker = page.frameLocator('.body-frame').locator('#marker[data-command]');
    await marker.waitFor({ timeout: LIMIT_MS });
    const seen = JSON.parse(await marker.getAttribute('data-seen'));
    assert.equal(seen.ran, true);
    assert.notEqual(seen.origin, new URL(page.url()).origin);
    assert.deepEqual([seen.page, seen.bridge, seen.webkit, seen.storage], ['SecurityError', 'SecurityError', 'undefined', 0]);
    // The page's handlers still work by messages: the press reached the page, the link stayed.
    assert.equal(seen.link_kept, true);
    await page.waitForFunction(() => window.__presses >= 1, null, { timeout: LIMIT_MS });
    assert.notEqual(await marker.getAttribute('data-command'), '200');
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await page.title(), 'ORVELO Mail');
    assert.deepEqual(session.page_errors, []);
  });
});

describe('hostile mail in the reader', () => {
  let counter;
  let server;
  let session;
  let page;

  before(async () => {
    counter = await start_counter();
    ({ server, session, page } = await session_with_mail([
      { from: 'Eve <eve@example.com>', subject: 'Facture impayée', html: (await readFile(FIXTURE, 'utf8')).replaceAll('ORIGIN', counter.origin) },
      // A mail whose only remote picture has an unquoted source.
      { from: 'Shop <shop@example.com>', subject: 'Image sans guillemets', html: `<p>Promo</p><img src=${counter.origin}/img-only-unquoted.png>` },
    ]));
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
    const shown = message_frame(page);
    // The message comes from the frames' own origin, never the page's.
    assert.notEqual(new URL(shown.url()).origin, new URL(page.url()).origin);
    assert.equal(await page.evaluate(() => document.querySelector('.body-frame').contentDocument), null);
    // The load of the message's document comes after every load it tried, blocked or not.
    await shown.waitForFunction(() => document.readyState === 'complete', null, { timeout: LIMIT_MS });
    // The page's handlers reach the frame by messages: a press closes the page's menus, a link
    // never navigates the frame.
    await page.evaluate(() => {
      window.__presses = 0;
      window.addEventListener('ovmail-frame-pointerdown', () => window.__presses++);
    });
    await frame.locator('#marker').dispatchEvent('pointerdown');
    const prevented = await shown.evaluate(() => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById('ping-link').dispatchEvent(click);
      return click.defaultPrevented;
    });
    assert.equal(prevented, true);
    await page.waitForFunction(() => window.__presses === 1, null, { timeout: LIMIT_MS });
    await frame.locator('#submit').click();
    await frame.locator('#js-link').click();
    await frame.locator('#ping-link').click();
    // A command sent now returns after anything the clicks started.
    await page.evaluate(() => window.__ovmail.invoke_command('accounts'));
    assert.deepEqual(counter.paths, []);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    // Nor in its own document: the frame's policy runs none of the mail's scripts.
    assert.equal(await shown.evaluate(() => document.documentElement.dataset.pwned ?? null), null);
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
    await message_frame(page).waitForFunction(() => document.readyState === 'complete', null, { timeout: LIMIT_MS });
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
