// The AI assistant in Chromium through the web host, against a real Dovecot and a model server
// written here that speaks Ollama's protocol: a summary streaming into the reader, the consent
// asked for a server elsewhere than this machine, the writing panel's propose, rewrite and use,
// and the AI tab keeping a key that it never shows back; both themes.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { answer_dialog, call, mail_account, start_session, until } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

const WAIT = { timeout: 30000 };

/**
 * A model server: each chat request is answered with `pieces` (bytes, split where the test
 * likes), all but the last at once, the last when the test calls release(). Requests are kept.
 */
async function start_model_server() {
  const requests = [];
  let waiting = [];
  let pieces = [];
  const server = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (text) => (body += text));
    request.on('end', () => {
      if (request.url === '/api/tags') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ models: [{ name: 'llama3.2' }, { name: 'qwen3' }] }));
        return;
      }
      requests.push({ path: request.url, body: JSON.parse(body) });
      response.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      const all = pieces;
      for (const piece of all.slice(0, -1)) response.write(piece);
      waiting.push(() => response.end(all.at(-1)));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    /** The answer of the next requests: texts, each line split in two inside a character. */
    answer(texts) {
      pieces = [];
      for (const text of texts) {
        const line = Buffer.from(`${JSON.stringify({ message: { role: 'assistant', content: text } })}\n`);
        const cut = line.indexOf(0xc3) > 0 ? line.indexOf(0xc3) + 1 : Math.floor(line.length / 2);
        pieces.push(line.subarray(0, cut), line.subarray(cut));
      }
      pieces.push(Buffer.from(`${JSON.stringify({ done: true })}\n`));
    },
    release() {
      for (const end of waiting) end();
      waiting = [];
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

const MESSAGE = `From: Claire Dubois <claire@example.com>
To: me@example.com
Subject: Point d'équipe
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Bonjour, on se voit jeudi à 14 h pour le point d'équipe ?
`;

describe('AI assistant over the web host', () => {
  let server;
  let model;
  let session;
  let main;
  let account;

  const use_model_at = (url) =>
    call(main, 'ai_settings_save', {
      ai: { provider: 'ollama', claudeKey: '', claudeModel: '', openaiKey: '', openaiModel: '', ollamaUrl: url, ollamaModel: '', style: '' },
    });
  const summarize = () => main.locator('.reader .tool', { hasText: 'Résumer' }).click();
  const summary_text = () => main.locator('.summary-text').innerText();

  before(async () => {
    server = await start_mail_server({ me: [] });
    const eml = join(server.dir, 'meeting.eml');
    await writeFile(eml, MESSAGE.replace(/\n/g, '\r\n'));
    await server.add_messages('me', 'INBOX', '--eml', eml);
    model = await start_model_server();
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    main = await session.open();
    account = await call(main, 'account_save', {
      account: mail_account('Perso', 'me', server.port, { displayName: 'Moi', colorIndex: 0 }),
    });
    await use_model_at(`http://127.0.0.1:${model.port}/`);
    await main.reload();
    await main.locator('.list .row', { hasText: "Point d'équipe" }).click();
    await main.locator('.reader-head h1', { hasText: "Point d'équipe" }).waitFor(WAIT);
  });
  after(async () => {
    await session?.close();
    await model?.stop();
    await server?.stop();
  });

  it('streams a summary into the reader', async (t) => {
    model.answer(['Réunion ', "d'équipe jeudi ", 'à 14 h.']);
    await summarize();
    await until('the streamed text', async () => (await summary_text()) === "Réunion d'équipe jeudi à 14 h.");
    // The last piece is held: the box still says it is busy.
    assert.equal(await main.locator('.summary .muted').innerText(), 'en cours…');
    t.diagnostic(`screenshot: ${await session.screenshot(main, 'ai-summary-light', { keep: true })}`);
    model.release();
    await main.locator('.summary .muted').waitFor({ state: 'detached', ...WAIT });
    assert.equal(await summary_text(), "Réunion d'équipe jeudi à 14 h.");
    const sent = model.requests.at(-1);
    assert.equal(sent.path, '/api/chat');
    assert.equal(sent.body.model, 'llama3.2');
    assert.match(sent.body.messages[1].content, /^De : Claire Dubois <claire@example.com>\nObjet : Point d'équipe\n\nBonjour/);
  });

  it('asks before sending to a model server elsewhere, and sends nothing when refused', async () => {
    // 0.0.0.0 reaches this machine, but its address is no loopback one.
    await use_model_at(`http://0.0.0.0:${model.port}`);
    const before_count = model.requests.length;
    // The assistant's commands in the order the page sends them.
    const sent = [];
    const record = (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/ai_')) sent.push(path.slice('/ipc/'.length));
    };
    main.on('request', record);
    try {
      const refused = answer_dialog(main, { accept: false });
      await summarize();
      assert.match(await refused, /^Pour rédiger ou résumer, ORVELO Mail envoie à Ollama · modèle par défaut le texte/);

      // A second summary, accepted: had the refused one sent its request, the page would have
      // sent it before this one's.
      model.answer(['Accepté.']);
      const accepted = answer_dialog(main);
      await summarize();
      await accepted;
      await until('the request after consent', async () => model.requests.length > before_count);
      model.release();
      await until('the answer', async () => (await summary_text()) === 'Accepté.');
    } finally {
      main.off('request', record);
    }
    // (A new summary also ends the earlier one's request, if still known: ai_cancel.)
    assert.deepEqual(
      sent.filter((command) => command !== 'ai_cancel'),
      ['ai_status', 'ai_status', 'ai_summarize'],
    );
    assert.equal(model.requests.length, before_count + 1);
    await use_model_at(`http://127.0.0.1:${model.port}`);
  });

  it('proposes, rewrites and uses a text in the composer', async (t) => {
    const page = await session.open(`&compose=1&window=compose-ai&mode=reply&account=${account}&folder=INBOX&uid=1`);
    await page.locator('.compose-bar .send:not([disabled])').waitFor(WAIT);
    await page.locator('.compose-bar .tool', { hasText: 'Assistant IA' }).click();
    const panel = page.locator('.ai-panel');
    assert.equal(await panel.locator('.ai-ask').getAttribute('placeholder'), 'Ex. : accepte le rendez-vous de jeudi et propose 14 h');
    model.answer(['Bonjour Claire,\n\nJeudi ', 'me va très bien.\n\nCordialement,\nMoi']);
    await panel.locator('.ai-ask').fill('accepte');
    // Ctrl+Enter asks the assistant and sends nothing.
    await panel.locator('.ai-ask').press('Control+Enter');
    await until('the proposal', async () => (await panel.locator('.ai-result').inputValue()).includes('me va très bien'));
    model.release();
    await panel.locator('button.primary', { hasText: 'Réécrire' }).waitFor(WAIT);
    const first = model.requests.at(-1).body.messages;
    assert.match(first[0].content, /^Tu es l'assistant de rédaction d'e-mails de Moi\./);
    assert.match(first[1].content, /^Message reçu, auquel il faut répondre :\nDe : Claire Dubois/);
    assert.match(first[1].content, /\nConsigne : accepte$/);
    assert.equal(await page.locator('.compose-error').count(), 0);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'ai-panel-light', { keep: true })}`);

    // The edited proposal is what a rewrite reworks.
    await panel.locator('.ai-result').fill('Jeudi oui, à 15 h.');
    model.answer(['Bonjour Claire,\n\nJeudi à 15 h me convient.\n\nCordialement,\nMoi']);
    await panel.locator('button.primary', { hasText: 'Réécrire' }).click();
    await until('the rewrite', async () => model.requests.at(-1).body.messages[1].content.includes('Jeudi oui, à 15 h.'));
    model.release();
    await until('the new proposal', async () => (await panel.locator('.ai-result').inputValue()).includes('15 h me convient'));
    await panel.locator('.use:not([disabled])').click();
    await panel.waitFor({ state: 'detached', ...WAIT });
    // The editor draws an empty paragraph with a break of its own.
    assert.equal(
      (await page.locator('.editor').innerHTML()).replaceAll('<br class="ProseMirror-trailingBreak">', ''),
      '<p>Bonjour Claire,</p><p></p><p>Jeudi à 15 h me convient.</p><p></p><p>Cordialement,<br>Moi</p>',
    );

    await call(main, 'prefs_save', { prefs: { theme: 'dark', notifications: true, sound: false, closeToTray: false } });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    await page.locator('.compose-bar .tool', { hasText: 'Assistant IA' }).click();
    await panel.locator('.ai-ask').fill('plus court');
    model.answer(['Jeudi 15 h, parfait.']);
    await panel.locator('button.primary').click();
    await until('the dark proposal', async () => (await panel.locator('.ai-result').inputValue()) === 'Jeudi 15 h, parfait.');
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'ai-panel-dark', { keep: true })}`);
    model.release();
    await summarize();
    await until('the dark summary', async () => (await summary_text()) === 'Jeudi 15 h, parfait.');
    t.diagnostic(`screenshot: ${await session.screenshot(main, 'ai-summary-dark', { keep: true })}`);
    model.release();
    await call(main, 'prefs_save', { prefs: { theme: 'light', notifications: true, sound: false, closeToTray: false } });
    await page.close();
  });

  it('keeps a key that it never shows back', async (t) => {
    const settings = await session.open('&settings=1&window=settings&tab=ai');
    await settings.locator('.provider', { hasText: 'Ollama (sur cet ordinateur)' }).waitFor(WAIT);
    await settings.locator('.form .ok', { hasText: 'Ollama répond : 2 modèles installés.' }).waitFor(WAIT);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'ai-tab-ollama-light', { keep: true })}`);
    await settings.locator('.provider', { hasText: 'Claude' }).click();
    const key = settings.locator('input[type=password]');
    await key.fill('sk-ant-very-secret-42');
    await settings.locator('.actions button.primary', { hasText: 'Enregistrer' }).click();
    await settings.locator('.form .ok', { hasText: 'Enregistré.' }).waitFor(WAIT);
    await until('the kept-key placeholder', async () => (await key.getAttribute('placeholder')) === 'Clé enregistrée (laisser vide pour la garder)');
    assert.equal(await key.inputValue(), '');
    assert.doesNotMatch(await settings.content(), /very-secret/);
    assert.doesNotMatch(JSON.stringify(await call(settings, 'settings_get')), /very-secret/);
    const stored = await readFile(join(session.home, '.ovmail', 'ovmail2', 'settings.json'), 'utf8');
    assert.doesNotMatch(stored, /very-secret/);
    assert.notEqual(JSON.parse(stored).aiClaudeKey, '');
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'ai-tab-claude-light', { keep: true })}`);
    await call(settings, 'prefs_save', { prefs: { theme: 'dark', notifications: true, sound: false, closeToTray: false } });
    await settings.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'ai-tab-claude-dark', { keep: true })}`);
    await settings.close();
  });
});
