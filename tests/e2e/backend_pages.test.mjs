// The backend's own pages in a real browser: the sign-in confirmation sends the browser on to the loopback
// redirect with a code the program can exchange, and the companion page follows the live session and acts on it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser } from './support/browser.mjs';

let backend, dir, url, key, browser;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'zuvra-backend-e2e-'));
  backend = spawn(process.env.ZUVRA_E2E_HOST, ['--data', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const env = {};
  await new Promise((resolve, reject) => {
    createInterface({ input: backend.stdout }).on('line', (line) => {
      const [name, value] = line.split('=');
      env[name] = value;
      if (env.SUPABASE_URL && env.SUPABASE_ANON_KEY) resolve();
    });
    backend.once('exit', (code) => reject(new Error(`zuvra-backend ended with ${code}`)));
  });
  url = env.SUPABASE_URL;
  key = env.SUPABASE_ANON_KEY;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (backend?.pid > 0) backend.kill('SIGTERM');
  await rm(dir, { recursive: true, force: true });
});

const b64url = (buf) => buf.toString('base64url');

async function rest(method, path, token, body, headers = {}) {
  const res = await fetch(url + path, {
    method,
    headers: { apikey: key, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

test('sign-in page, code exchange and the companion page', async () => {
  // The program's loopback listener, played by a small server.
  const codes = [];
  const listener = createServer((req, res) => {
    const code = new URL(req.url, 'http://127.0.0.1').searchParams.get('code');
    if (code) codes.push(code);  // the browser also asks for a favicon
    res.end('Signed in to Zuvra');
  });
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  const redirect = `http://127.0.0.1:${listener.address().port}/auth/callback`;

  const verifier = b64url(randomBytes(32));
  const challenge = b64url(createHash('sha256').update(verifier).digest());
  const page = await browser.newPage();
  await page.goto(`${url}/auth/v1/authorize?provider=google&redirect_to=${encodeURIComponent(redirect)}` +
    `&code_challenge=${challenge}&code_challenge_method=S256`);
  await page.fill('#email', 'pat@localhost');
  await Promise.all([page.waitForURL(/\/auth\/callback\?code=/), page.click('button[value=confirm]')]);
  assert.equal(await page.textContent('body'), 'Signed in to Zuvra');
  listener.close();
  assert.equal(codes.length, 1);

  const tokenRes = await fetch(`${url}/auth/v1/token?grant_type=pkce`, {
    method: 'POST',
    headers: { apikey: key, 'Content-Type': 'application/json' },
    body: JSON.stringify({ auth_code: codes[0], code_verifier: verifier }),
  });
  const tokens = await tokenRes.json();
  assert.equal(tokens.user.email, 'pat@localhost');
  const id = tokens.user.id;

  // The companion registers as the phone and shows the row the desktop publishes.
  const companion = await browser.newPage();
  await companion.goto(`${url}/companion`);
  await companion.waitForFunction(() => document.getElementById('status').textContent.includes('Registered'));
  const row = { active: true, budget_minutes: 15, escalation: 1, mode: 'strict', source: 'desktop', user_id: id };
  assert.equal((await rest('POST', '/rest/v1/remote_sessions', tokens.access_token, [row],
    { Prefer: 'resolution=merge-duplicates' })).status, 201);
  await companion.waitForFunction(() => document.getElementById('row').textContent.includes('"strict"'));

  // A notice reaches it, now that a phone is registered.
  const push = await rest('POST', '/functions/v1/session-push', tokens.access_token, { type: 'end-prompt' });
  assert.equal(push.status, 200);
  await companion.waitForFunction(() => document.getElementById('notices').textContent.includes('end-prompt'));

  // Its buttons write the row as the phone does.
  await companion.click('#still');
  await companion.click('#end');
  await companion.waitForFunction(() => document.getElementById('row').textContent.includes('"active": false'));
  const read = await rest('GET', `/rest/v1/remote_sessions?user_id=eq.${id}&select=active,source,phone_still_working_at&limit=1`,
    tokens.access_token);
  const [stored] = JSON.parse(read.text);
  assert.equal(stored.active, false);
  assert.equal(stored.source, 'iphone');
  assert.ok(stored.phone_still_working_at);

  // The same page opened under the name localhost acts as well.
  const local = await browser.newPage();
  await local.goto(`${url.replace('127.0.0.1', 'localhost')}/companion`);
  await local.waitForFunction(() => document.getElementById('row').textContent.includes('"active": false'));
  await local.click('#start');
  await local.waitForFunction(() => document.getElementById('row').textContent.includes('"active": true'));
});
