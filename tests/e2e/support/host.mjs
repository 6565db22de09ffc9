// Starts a test host (the program's headless shell and web bridge with test commands) in a temp folder and
// talks to it the way its pages do.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// `args` follow the host's temp folder on its command line.
export async function startHost(path = process.env.ZUVRA_E2E_HOST, args = []) {
  if (!path) throw new Error('ZUVRA_E2E_HOST is not set');
  const dir = await mkdtemp(join(tmpdir(), 'zuvra-e2e-'));
  const child = spawn(path, [dir, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];  // [prefix, resolve] of ask()s still without their line
  lines.on('line', (line) => {
    const i = waiting.findIndex(([prefix]) => line.startsWith(prefix));
    if (i >= 0) waiting.splice(i, 1)[0][1](line);
  });
  const popupUrl = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const m = /^popup: (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the host ended with ${code} before it was ready`)));
    child.once('error', reject);
  });
  const url = new URL(popupUrl);
  const token = url.searchParams.get('token');

  return {
    popupUrl,
    origin: url.origin,
    port: Number(url.port),
    token,
    // The page address of a view: the popup's address with these query parameters added.
    pageUrl(params = {}) {
      const u = new URL(popupUrl);
      for (const [k, v] of Object.entries(params)) u.searchParams.set(k, v);
      return u.href;
    },
    // A command through the bridge, as a page sends it; resolves with the value, rejects with the error text.
    async invoke(cmd, args = {}) {
      const res = await fetch(`${url.origin}/ipc/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zuvra-Token': token },
        body: JSON.stringify({ cmd, args }),
      });
      const body = await res.json();
      if (!body.ok) throw new Error(body.error);
      return body.value;
    },
    // A line to the host's standard input (hosts that take commands there).
    send(line) {
      child.stdin.write(`${line}\n`);
    },
    // Sends a line and resolves with the rest of the host's next output line that begins with `prefix`.
    ask(line, prefix) {
      const answer = new Promise((resolve) => waiting.push([prefix, (l) => resolve(l.slice(prefix.length))]));
      child.stdin.write(`${line}\n`);
      return answer;
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      if (child.exitCode === null) await exited;
      await rm(dir, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}

// Tries `f` until it returns a truthy value; throws after `tries` rounds of `ms` milliseconds.
export async function eventually(f, { tries = 100, ms = 100 } = {}) {
  for (let i = 0; i < tries; i++) {
    const v = await f();
    if (v) return v;
    await new Promise((r) => setTimeout(r, ms));
  }
  throw new Error('gave up waiting');
}
