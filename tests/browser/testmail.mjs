// The test servers of tests/support for browser tests: the private Dovecot through the
// ovm-testmail command of the build, with a CA that the web host trusts via SSL_CERT_FILE, and
// the SMTP server on the same certificate.
import { execFile, spawn } from 'node:child_process';
import { chmod, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { build_dir, temp_dir } from './harness.mjs';

const run = promisify(execFile);

// The server started by "start" keeps the command's standard error open, so the command's end is
// taken from its exit and its first line of output, not from its pipes closing.
function start_server(program, dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['start', dir], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    let code = null;
    const done = () => {
      if (code === null || !out.includes('\n')) return;
      if (code === 0) resolve(JSON.parse(out.slice(0, out.indexOf('\n'))));
      else reject(new Error(`ovm-testmail start ended with ${code}`));
    };
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      out += text;
      done();
    });
    child.once('error', reject);
    child.once('exit', (exit_code) => {
      code = exit_code ?? -1;
      if (code !== 0) reject(new Error(`ovm-testmail start ended with ${code}`));
      done();
    });
  });
}

export async function start_testmail() {
  const program = join(build_dir(), 'tests', 'support', 'ovm-testmail');
  const dir = await temp_dir('dovecot');
  // The server's mail users are not root: they must reach their folders inside.
  await chmod(dir, 0o755);
  const testmail = (...args) => run(program, [...args.slice(0, 1), dir, ...args.slice(1)]);
  try {
    const started = await start_server(program, dir);
    return {
      port: started.port,
      ca: started.ca,
      // The server's certificate, for other servers of the test on 127.0.0.1.
      cert: join(dir, 'server.pem'),
      key: join(dir, 'server.key'),
      user: (name, password) => testmail('user', name, password),
      folder: (user, path) => testmail('folder', user, path),
      messages: (user, folder, ...options) => testmail('messages', user, folder, ...options),
      stop: async () => {
        await testmail('stop').catch(() => {});
        await rm(dir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await testmail('stop').catch(() => {});
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
}

/**
 * The tests' SMTP server (Debian's aiosmtpd, tests/support/smtp_server.py) with implicit TLS on
 * `cert` and `key`, taking logins of `user` with `password`; answers its port and stop().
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
      const timer = setTimeout(() => reject(new Error('the SMTP server did not start')), 15000);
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
    return { port, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
