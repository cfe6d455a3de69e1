// The main window's update banner in Chromium against the web host, whose update site is a
// local server of the test: no banner before the first check, the banner of a newer version
// at the window's minimum size in both themes, installations that fail with their texts, and
// "Plus tard" until another version comes.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { WAIT_MS, mail_account, screenshot_themes, start_session, until } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

const WAIT = { timeout: WAIT_MS };
const MIN_SIZE = { width: 900, height: 560 };
const NOTES = [
  'Recherche dans toutes les boîtes deux fois plus rapide',
  'Agenda : rappels des événements récurrents corrigés',
  'Thème sombre revu',
  'Quatrième note',
  'Cinquième note',
];

// The maker's site: the feed, and installers that the test answers as it likes.
async function start_update_site() {
  const site = { requests: [], feed: null, installer: () => [404, 'absent'] };
  const server = createServer((request, response) => {
    site.requests.push({ path: request.url, headers: request.headers });
    const [status, body] =
      request.url === '/downloads/ovmail-version.json' ? [200, JSON.stringify(site.feed)] : site.installer(request.url);
    Promise.resolve(status).then((code) => {
      response.writeHead(code, { 'content-type': 'application/octet-stream' });
      response.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  site.base = `http://127.0.0.1:${server.address().port}/`;
  site.announce = (version, { sizeMb = 12.5, notes = NOTES } = {}) => {
    site.feed = { windows: { version, url: `${site.base}downloads/orvelo-mail-${version}.run`, sizeMb }, notes };
  };
  site.stop = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    });
  return site;
}

describe('update banner over the web host', () => {
  let server;
  let site;
  let session;
  let page;

  const banner = () => page.locator('.sidebar .update');
  const install_button = () => banner().locator('button.primary');
  const feed_requests = () => site.requests.filter((request) => request.path === '/downloads/ovmail-version.json');
  const call = (command, args = {}) =>
    page.evaluate(([name, values]) => window.__ovmail.invoke_command(name, values), [command, args]);
  const both_themes = (t, name) => screenshot_themes(session, page, t, name);

  before(async () => {
    server = await start_mail_server({ me: ['Projets'] });
    await server.add_messages('me', 'INBOX', '--count', '5', '--subject', 'Bonjour', '--from', 'Alice Martin <alice@example.org>');
    site = await start_update_site();
    site.announce('2.1.0');
    session = await start_session({ env: { SSL_CERT_FILE: server.ca, OVMAIL_TEST_UPDATE_SITE: site.base } });
    // The window's timers run on a clock the test moves on, there from the page's first script:
    // installed into a page already up, it can meet a frame that is still loading.
    await session.context.clock.install();
    page = await session.open();
    await call('account_save', { account: mail_account('Moi', 'me', server.port) });
    await page.setViewportSize(MIN_SIZE);
    await page.reload();
  });
  after(async () => {
    await session?.close();
    await site?.stop();
    await server?.stop();
  });

  it('shows no banner before the first check, then the newer version 15 s after the start', async (t) => {
    // The window is up, well within its first 15 s.
    await page.locator('.sidebar .account-head').waitFor(WAIT);
    assert.equal(feed_requests().length, 0);
    assert.equal(await banner().count(), 0);
    await page.clock.fastForward(15000);
    await banner().waitFor(WAIT);
    assert.equal(feed_requests().length, 1);
    assert.equal(feed_requests()[0].headers['user-agent'], 'Mozilla/5.0 (ORVELO Mail 2.0.9)');
    assert.equal(feed_requests()[0].headers['cache-control'], 'no-cache');

    assert.equal(await banner().locator('strong').innerText(), 'ORVELO Mail 2.1.0 est disponible');
    assert.equal(await banner().locator('.update-text').innerText(), "Installation en une minute, l'application redémarre ensuite.");
    assert.deepEqual(await banner().locator('li').allInnerTexts(), NOTES.slice(0, 3));
    assert.deepEqual(await banner().locator('button').allInnerTexts(), ['Installer (12.5 Mo)', 'Plus tard']);
    // Directly below "Nouveau message", and whole inside the sidebar at the minimum size.
    assert.equal(await page.locator('.sidebar > .new-mail + .update').count(), 1);
    const [box, sidebar] = [await banner().boundingBox(), await page.locator('.sidebar').boundingBox()];
    assert.ok(box.x >= sidebar.x && box.x + box.width <= sidebar.x + sidebar.width, JSON.stringify({ box, sidebar }));
    for (const button of await banner().locator('button').all()) {
      const inner = await button.boundingBox();
      assert.ok(inner.x + inner.width <= box.x + box.width, 'a button past the banner');
    }
    await both_themes(t, 'update-banner');
  });

  it('says why an installation failed and lets the user try again', async (t) => {
    let answer_download;
    const cases = [
      {
        name: 'the installer cannot be downloaded',
        installer: () => [new Promise((resolve) => (answer_download = () => resolve(404))), 'absent'],
        text: 'Téléchargement impossible : vérifiez la connexion internet.',
        while_downloading: true,
      },
      {
        name: 'the installer is not signed by the maker',
        installer: (path) => (path.endsWith('.sig') ? [200, 'pas une signature'] : [200, '#!/bin/sh\necho installé\n']),
        text: 'Installateur refusé : signature ORVELO absente ou invalide.',
      },
      {
        name: 'the feed no longer announces a newer version',
        feed: '2.0.9',
        text: 'Aucune nouvelle version disponible.',
      },
    ];
    for (const c of cases) {
      if (c.installer) site.installer = c.installer;
      if (c.feed) site.announce(c.feed);
      await install_button().click();
      if (c.while_downloading) {
        await until('the download asked for', () => site.requests.some((request) => request.path.endsWith('.run')));
        assert.equal(await banner().locator('.update-text').innerText(), 'Téléchargement…');
        assert.equal(await install_button().innerText(), 'Téléchargement…');
        assert.equal(await install_button().isDisabled(), true);
        await both_themes(t, 'update-banner-downloading');
        answer_download();
      }
      await page.waitForFunction(
        (text) => document.querySelector('.update .update-text')?.textContent === text,
        c.text,
        WAIT,
      );
      assert.equal(await install_button().innerText(), 'Installer (12.5 Mo)', c.name);
      assert.equal(await install_button().isDisabled(), false, c.name);
    }
    await both_themes(t, 'update-banner-failed');
    // The program still runs: no installer was started.
    assert.deepEqual(await call('update_check'), null);
  });

  it('"Plus tard" hides the version until a check announces another one', async () => {
    const six_hours = async () => {
      const answered = page.waitForResponse((response) => new URL(response.url()).pathname === '/ipc/update_check', WAIT);
      await page.clock.fastForward(6 * 3600 * 1000);
      return (await answered).json();
    };
    site.announce('2.1.0');
    assert.equal((await six_hours()).version, '2.1.0');
    await banner().locator('button', { hasText: 'Plus tard' }).click();
    assert.equal(await banner().count(), 0);
    // The same version again stays put off.
    assert.equal((await six_hours()).version, '2.1.0');
    assert.equal(await banner().count(), 0);

    site.announce('2.2', { sizeMb: 0, notes: [] });
    await six_hours();
    await banner().waitFor(WAIT);
    assert.equal(await banner().locator('strong').innerText(), 'ORVELO Mail 2.2 est disponible');
    assert.deepEqual(await banner().locator('button').allInnerTexts(), ['Installer', 'Plus tard']);
    assert.equal(await banner().locator('ul').count(), 0);
    assert.deepEqual(session.page_errors, []);
  });
});
