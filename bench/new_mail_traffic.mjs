// What one new message costs the IMAP server once the main window shows it: two accounts on a
// private Dovecot, the page in Chromium through the web host on the unified inbox (150 messages
// in each inbox), and another client that appends one message at a time to the first account.
// The accounts reach the server through a proxy that ends TLS with the server's own certificate
// and counts, per connection, the commands the program sends and the bytes both ways. The
// watchers' connections (those that send IDLE) are left out: what is counted is what the page
// asks for after the watcher told it. Prints the commands and bytes per new message, and the
// commands by name.
// Usage: node bench/new_mail_traffic.mjs [BUILD_DIR] [MESSAGES]
//
// Measured with 6 messages: when the page read every account's 150 newest summaries again on
// each "mail-changed", 6.0 commands (2 SELECT, 2 FETCH, LIST, STATUS) and 211,722 bytes per new
// message; since it takes the watcher's summaries from the cache and reads only the folders of
// the account that changed, 2.0 commands (LIST, STATUS) and 244 bytes.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import tls from 'node:tls';

process.env.OVMAIL_BUILD_DIR = resolve(process.argv[2] ?? 'build');
const rounds = Number(process.argv[3] ?? 6);
const { mail_account, start_session, until } = await import('../tests/browser/harness.mjs');
const { append_message, start_mail_server } = await import('../tests/browser/mail_server.mjs');

const QUIET_MS = 2000;

// A TLS proxy in front of the server that counts what goes through it, per connection.
async function start_counting_proxy(server) {
  const cert = readFileSync(server.cert);
  const key = readFileSync(server.key);
  const ca = readFileSync(server.ca);
  const connections = [];
  const sockets = new Set();
  let last_traffic = Date.now();
  const proxy = tls.createServer({ cert, key }, (client) => {
    const seen = { sent: 0, received: 0, commands: new Map(), idle: false, rest: '' };
    connections.push(seen);
    const upstream = tls.connect({ port: server.port, host: '127.0.0.1', servername: 'localhost', ca });
    sockets.add(client).add(upstream);
    client.on('data', (chunk) => {
      seen.sent += chunk.length;
      const text = seen.rest + chunk.toString('latin1');
      const lines = text.split('\r\n');
      seen.rest = lines.pop();
      for (const line of lines) {
        const command = /^[A-Za-z0-9]+ ((?:UID )?[A-Z]+)/.exec(line);
        if (!command) continue;
        if (command[1] === 'IDLE') seen.idle = true;
        seen.commands.set(command[1], (seen.commands.get(command[1]) ?? 0) + 1);
      }
      if (!seen.idle) last_traffic = Date.now();
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      seen.received += chunk.length;
      if (!seen.idle) last_traffic = Date.now();
      client.write(chunk);
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((done) => proxy.listen(0, '127.0.0.1', done));
  return {
    port: proxy.address().port,
    // The totals of the connections that never idled.
    totals() {
      const commands = new Map();
      let count = 0;
      let bytes = 0;
      for (const seen of connections) {
        if (seen.idle) continue;
        bytes += seen.sent + seen.received;
        for (const [name, n] of seen.commands) {
          commands.set(name, (commands.get(name) ?? 0) + n);
          count += n;
        }
      }
      return { count, bytes, commands };
    },
    quiet_for: () => Date.now() - last_traffic,
    stop: () =>
      new Promise((done) => {
        for (const socket of sockets) socket.destroy();
        proxy.close(() => done());
      }),
  };
}

// Another client: appends one message to `user`'s INBOX, straight to the server.
const append = (server, user, subject) =>
  append_message(server, user, 'INBOX', `From: Expéditeur <exp@example.org>\nTo: ${user}@example.com\nSubject: ${subject}\nDate: ${new Date().toUTCString()}\n\nTexte\n`);

const server = await start_mail_server({ alice: ['Trash'], bob: ['Trash'] });
let proxy = null;
let session = null;
try {
  for (const user of ['alice', 'bob']) {
    await server.add_messages(user, 'INBOX', '--count', '150', '--subject', `Ancien ${user}`);
  }
  proxy = await start_counting_proxy(server);
  session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
  const page = await session.open();
  for (const [name, user, color] of [['Alice', 'alice', 1], ['Bob', 'bob', 2]]) {
    await page.evaluate((value) => window.__ovmail.invoke_command('account_save', { account: value }), mail_account(name, user, proxy.port, { colorIndex: color }));
  }
  await page.reload();
  await page.locator('.list .row', { hasText: 'Ancien bob' }).first().waitFor({ timeout: 60000 });
  await page.locator('.list .row', { hasText: 'Ancien alice' }).first().waitFor({ timeout: 60000 });
  const settle = () => until('the page quiet', () => proxy.quiet_for() > QUIET_MS, 60000);
  // The watchers settle too: the first new message is not counted.
  await append(server, 'alice', 'Amorce');
  await page.locator('.list .row', { hasText: 'Amorce' }).waitFor({ timeout: 60000 });
  await settle();
  const before = proxy.totals();
  for (let i = 1; i <= rounds; ++i) {
    await append(server, 'alice', `Nouveau ${i}`);
    await page.locator('.list .row', { hasText: `Nouveau ${i}` }).waitFor({ timeout: 60000 });
    await settle();
  }
  const after = proxy.totals();
  const per = (n) => (n / rounds).toFixed(1);
  console.log(`new messages: ${rounds}, two accounts, unified inbox`);
  console.log(`commands per new message: ${per(after.count - before.count)}`);
  console.log(`bytes per new message (both ways, inside TLS): ${per(after.bytes - before.bytes)}`);
  const names = [...after.commands.keys()].sort();
  console.log(`by command: ${names.map((name) => `${name} ${per(after.commands.get(name) - (before.commands.get(name) ?? 0))}`).join(', ')}`);
} finally {
  await session?.close();
  await proxy?.stop();
  await server.stop();
}
