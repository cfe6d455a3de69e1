// The private test Dovecot of tests/support (ovm-testmail) for browser tests, a TCP relay
// in front of it that can hold the server's answers, to make one account slow on demand, and the
// tests' SMTP server on the Dovecot's certificate.
import { execFile, spawn } from 'node:child_process';
import { readdir, readFile, rm } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import tls from 'node:tls';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { build_dir, START_TIMEOUT_MS, temp_dir } from './harness.mjs';

const run = promisify(execFile);

const TESTMAIL = () => join(build_dir(), 'tests', 'support', 'ovm-testmail');

function testmail(...args) {
  return run(TESTMAIL(), args);
}

/** Starts the server; its first output line is its JSON (the server keeps the pipe open). */
function start_testmail(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(TESTMAIL(), args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      child.stdout.destroy();
      resolve(JSON.parse(text.slice(0, end)));
    });
    child.once('error', reject);
    child.once('exit', (code) => {
      if (code !== 0) reject(new Error(`ovm-testmail start ended with ${code}`));
    });
  });
}

/**
 * Starts a server with Sent and Trash as special folders, or those of `special_use` ("Name=\\Flag").
 * `users` maps each user (password "secret") to its extra folders. Answers { port, dir, ca,
 * add_messages, add_folder, message_flags, stop }.
 */
export async function start_mail_server(users, { special_use = ['Sent=\\Sent', 'Trash=\\Trash'] } = {}) {
  const dir = await temp_dir('dovecot');
  const info = await start_testmail(['start', dir, ...special_use.flatMap((folder) => ['--special-use', folder])]);
  const server = {
    port: info.port,
    dir: info.dir,
    ca: info.ca,
    // The server's certificate, for other servers of the test on 127.0.0.1.
    cert: join(info.dir, 'server.pem'),
    key: join(info.dir, 'server.key'),
    add_folder: (user, path) => testmail('folder', dir, user, path),
    /** `args`: the options of "ovm-testmail messages" (--count, --subject, --eml...). */
    add_messages: (user, folder, ...args) => testmail('messages', dir, user, folder, ...args),
    /**
     * The maildir flags of the message whose file holds `needle`, in every folder of the
     * user: [{ folder, flags }]. Dovecot keeps the flags in the file name (":2,FS").
     */
    async message_flags(user, needle) {
      const found = [];
      const walk = async (path, folder) => {
        for (const entry of await readdir(path, { withFileTypes: true }).catch(() => [])) {
          if (!entry.isDirectory()) continue;
          const inner = join(path, entry.name);
          if (entry.name === 'cur' || entry.name === 'new') {
            for (const file of await readdir(inner).catch(() => [])) {
              const text = await readFile(join(inner, file), 'utf8').catch(() => '');
              if (text.includes(needle)) found.push({ folder, flags: file.includes(':2,') ? file.split(':2,')[1] : '' });
            }
          } else if (entry.name !== 'tmp') {
            await walk(inner, folder === 'INBOX' ? entry.name : `${folder}/${entry.name}`);
          }
        }
      };
      await walk(join(dir, 'home', user, 'Maildir'), 'INBOX');
      return found;
    },
    stop: () => testmail('stop', dir).catch(() => undefined),
  };
  try {
    for (const [user, folders] of Object.entries(users)) {
      await testmail('user', dir, user, 'secret');
      for (const folder of folders) await server.add_folder(user, folder);
    }
  } catch (error) {
    await server.stop();
    throw error;
  }
  return server;
}

/**
 * Another client of the server: logs in as `user` (password "secret"), runs `commands` one after
 * the other (each a line, or { line, literal } for a command that ends in a literal) and logs out;
 * answers the untagged lines of each command's answer. A command the server refuses fails.
 */
export function imap_exchange(server, user, commands) {
  return new Promise((done, fail) => {
    const socket = tls.connect({ port: server.port, host: '127.0.0.1', servername: 'localhost', ca: readFileSync(server.ca) });
    const steps = [`LOGIN ${user} secret`, ...commands, 'LOGOUT'];
    const answers = [];
    let text = '';
    let step = -1;
    let untagged = [];
    const send = () => {
      step += 1;
      const command = steps[step];
      if (typeof command === 'string') socket.write(`t${step} ${command}\r\n`);
      else socket.write(Buffer.concat([Buffer.from(`t${step} ${command.line} {${Buffer.byteLength(command.literal)}+}\r\n`), Buffer.from(command.literal), Buffer.from('\r\n')]));
    };
    socket.on('data', (chunk) => {
      text += chunk.toString('utf8');
      let end;
      while ((end = text.indexOf('\r\n')) >= 0) {
        const line = text.slice(0, end);
        text = text.slice(end + 2);
        if (step < 0) {
          send();
          continue;
        }
        if (!line.startsWith(`t${step} `)) {
          untagged.push(line);
          continue;
        }
        if (!line.startsWith(`t${step} OK`) && step < steps.length - 1) {
          socket.destroy();
          fail(new Error(`${JSON.stringify(steps[step])}: ${line}`));
          return;
        }
        if (step > 0 && step < steps.length - 1) answers.push(untagged);
        untagged = [];
        if (step === steps.length - 1) {
          socket.end();
          done(answers);
          return;
        }
        send();
      }
    });
    socket.on('error', fail);
  });
}

/** Another client appends a message (`text`, LF or CRLF line ends) to `folder` of `user`. */
export function append_message(server, user, folder, text, flags = '') {
  const literal = text.replace(/\r?\n/g, '\r\n');
  return imap_exchange(server, user, [{ line: `APPEND "${folder}"${flags ? ` (${flags})` : ''}`, literal }]);
}

/** The server's count of unread messages in `folder` of `user`, asked by another client. */
export async function unseen_count(server, user, folder) {
  const [lines] = await imap_exchange(server, user, [`STATUS "${folder}" (UNSEEN)`]);
  const found = /UNSEEN (\d+)/.exec(lines.join(' '));
  if (!found) throw new Error(`no UNSEEN in ${lines.join(' ')}`);
  return Number(found[1]);
}

/**
 * A relay on 127.0.0.1 to `port`. `hold()` keeps what the client sends until `release()`, so
 * that every command on that account waits, and the server answers it only after the release.
 * `slow(ms)` waits `ms` after each piece the server sends before reading the next one (0: at
 * once), so that a long answer takes a while to arrive. `freeze()` reads nothing more from the
 * server until `thaw()`, so that a run under way stands still however slow the machine is.
 */
export async function start_relay(port) {
  let held = false;
  let pause_ms = 0;
  let frozen = false;
  const waiting = [];
  const upstreams = new Set();
  const sockets = new Set();
  const relay = createServer((client) => {
    const upstream = connect(port, '127.0.0.1');
    sockets.add(client).add(upstream);
    upstreams.add(upstream);
    if (frozen) upstream.pause();
    upstream.on('data', (chunk) => {
      client.write(chunk);
      if (frozen) {
        upstream.pause();
      } else if (pause_ms > 0) {
        upstream.pause();
        setTimeout(() => frozen || upstream.resume(), pause_ms);
      }
    });
    client.on('data', (chunk) => {
      // Once anything waits, later bytes queue behind it so that the order is kept.
      if (held || waiting.length > 0) waiting.push(() => upstream.write(chunk));
      else upstream.write(chunk);
    });
    const end = () => {
      client.destroy();
      upstream.destroy();
      upstreams.delete(upstream);
    };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  return {
    port: relay.address().port,
    hold: () => {
      held = true;
    },
    release: () => {
      held = false;
      for (const send of waiting.splice(0)) send();
    },
    slow: (ms) => {
      pause_ms = ms;
    },
    freeze: () => {
      frozen = true;
      for (const upstream of upstreams) upstream.pause();
    },
    thaw: () => {
      frozen = false;
      for (const upstream of upstreams) upstream.resume();
    },
    stop: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        relay.close(() => resolve());
      }),
  };
}

/**
 * The tests' SMTP server (Debian's aiosmtpd, tests/support/smtp_server.py) with implicit TLS on
 * a mail server's `cert` and `key`, taking logins of `user` with `password`; answers its port,
 * `record` (the folder where it writes each message it takes: N.json, its envelope, and N.eml)
 * and stop().
 */
export async function start_smtp({ cert, key, user, password }) {
  const record = await temp_dir('smtp');
  const script = fileURLToPath(new URL('../support/smtp_server.py', import.meta.url));
  const args = [script, '--mode', 'tls', '--record', record, '--user', user, '--password', password];
  const child = spawn('/usr/bin/python3', [...args, '--cert', cert, '--key', key], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((done) => child.once('exit', done));
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(timer);
    }
    await rm(record, { recursive: true, force: true });
  };
  try {
    const port = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the SMTP server did not start')), START_TIMEOUT_MS);
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the SMTP server ended with ${code}`));
      });
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (text) => {
        out += text;
        const ready = /READY (\d+)/.exec(out);
        if (ready) {
          clearTimeout(timer);
          resolve(Number(ready[1]));
        }
      });
    });
    return { port, record, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
