// The real program, started as a user would start it, in a private HOME; what it prints of its desktop (windows
// opened with their addresses, shown, hidden, closed; its activation policy) is read line by line.
import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

// `home` holds everything of the run; `env` adds to (or replaces) the program's environment.
export async function startProgram({ home, env = {} }) {
  const program = process.env.ZUVRA_PROGRAM;
  if (!program) throw new Error('ZUVRA_PROGRAM is not set');
  await mkdir(join(home, 'run'), { recursive: true, mode: 0o700 });
  const childEnv = {
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    PATH: '/usr/bin:/bin',
    TMPDIR: home,
    LANG: 'C.UTF-8',
    ...env,
  };
  const child = spawn(program, [], { env: childEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = new Set();
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  return {
    lines,
    // The first printed line from index `from` on that matches `re`; resolves with the match and its index.
    waitLine(re, { from = 0, ms = 30000 } = {}) {
      return new Promise((resolve, reject) => {
        const look = () => {
          for (let i = from; i < lines.length; i++) {
            const m = re.exec(lines[i]);
            if (m) {
              done();
              resolve({ match: m, index: i });
              return true;
            }
          }
          return false;
        };
        const timer = setTimeout(() => {
          done();
          reject(new Error(`no line matching ${re} in:\n${lines.join('\n')}`));
        }, ms);
        const done = () => {
          clearTimeout(timer);
          waiters.delete(look);
        };
        if (!look()) waiters.add(look);
      });
    },
    // The address a window's page opens, from its "window opened" line.
    async windowUrl(label, opts) {
      const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      return (await this.waitLine(new RegExp(`^window opened: ${escaped} (\\S+)$`), opts)).match[1];
    },
    // A command sent with a window's token, as that window's page sends it.
    async invoke(pageUrl, cmd, args = {}) {
      const url = new URL(pageUrl);
      const res = await fetch(`${url.origin}/ipc/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zuvra-Token': url.searchParams.get('token') },
        body: JSON.stringify({ cmd, args }),
      });
      const body = await res.json();
      if (!body.ok) throw new Error(body.error);
      return body.value;
    },
    // Asks it to quit as the desktop does (SIGTERM) and waits for its end.
    async stop() {
      if (child.exitCode === null && child.signalCode === null && child.pid > 0) child.kill('SIGTERM');
      return exited;
    },
  };
}

// The fake hosted backend as a program of its own: its address and public key; it serves until stopped.
export async function startFakeBackend() {
  const path = process.env.ZUVRA_FAKE_BACKEND;
  if (!path) throw new Error('ZUVRA_FAKE_BACKEND is not set');
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [url, key] = await new Promise((resolve, reject) => {
    const got = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
      got.push(line);
      if (got.length === 2) resolve(got);
    });
    child.once('exit', (code) => reject(new Error(`the fake backend ended with ${code}`)));
  });
  return {
    url,
    key,
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      if (child.exitCode === null) await exited;
    },
  };
}
