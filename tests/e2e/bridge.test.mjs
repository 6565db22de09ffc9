// The page and the web bridge end to end: the real embedded page in headless Chromium against the test host.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startHost, eventually } from './support/host.mjs';
import { launchBrowser } from './support/browser.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await host?.stop(), 0);
});

test('each mode shows its view', async () => {
  const page = await browser.newPage();
  const cases = [
    [{}, 'popup'],
    [{ mode: 'onboarding' }, 'onboarding'],
    [{ mode: 'break-overlay' }, 'break-overlay'],
    [{ mode: 'toast', msg: 'Zuvra paused 5 min' }, 'toast'],
    [{ mode: 'menubar-highlight' }, 'menubar-highlight'],
    [{ mode: 'tour' }, 'popup'],
    [{ mode: 'Toast' }, 'popup'],
    [{ mode: 'nonsense' }, 'popup'],
  ];
  for (const [params, view] of cases) {
    await page.goto(host.pageUrl(params));
    await page.waitForSelector(`#root > [data-view="${view}"]`);
    assert.equal(await page.locator('#root > *').count(), 1, JSON.stringify(params));
    const htmlClass = await page.evaluate(() => document.documentElement.className);
    assert.equal(htmlClass.includes('mb-highlight'), view === 'menubar-highlight', JSON.stringify(params));
  }
  // The toast's text comes from msg, with %20 read as spaces.
  await page.goto(host.pageUrl({ mode: 'toast' }).replace('mode=toast', 'mode=toast&msg=Session%20ended'));
  assert.equal(await page.locator('.toast-pill').textContent(), 'Session ended');
  await page.close();
});

test('a command call returns the handler value to the page', async () => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl({ mode: 'break-overlay' }));
  // get_break_remaining answers 65 seconds; the overlay shows it once the answer is back.
  await page.locator('.countdown', { hasText: '1:05' }).waitFor();
  await page.close();
  assert.deepEqual(await host.invoke('e2e_echo', { text: 'h\u00e9llo' }), { text: 'h\u00e9llo', length: 6 });
  await assert.rejects(host.invoke('e2e_echo', {}), /missing required key text/);
});

test('an emitted event reaches a listening page', async () => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl());
  await page.locator('.pill .pill-label', { hasText: 'Watching' }).waitFor();
  const payload = JSON.stringify({ app: 'code', display: 'Visual Studio Code', title: null, url: null, domain: null });
  // The page subscribes when it mounts: its event stream opens (on a loaded machine that may take a while), then the
  // event is emitted until the label shows it (the handler joins the open stream once the view's effects ran).
  const patiently = { tries: 1200, ms: 100 };
  await eventually(async () => (await host.invoke('e2e_subscribers')) > 0, patiently);
  await eventually(async () => {
    await host.invoke('e2e_emit', { event: 'fg-changed', payload });
    return (await page.locator('.pill .pill-label').textContent()) === 'Visual Studio Code';
  }, patiently);
  await page.close();
});

// A raw request to the bridge with exactly these headers.
function raw(path, headers, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: host.port, path, method: body ? 'POST' : 'GET', headers, setHost: false },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('requests that are not from the program pages are refused', async () => {
  const runsBefore = await host.invoke('e2e_runs');
  const body = JSON.stringify({ cmd: 'e2e_echo', args: { text: 'x' } });
  const own = `127.0.0.1:${host.port}`;
  const json = { 'Content-Type': 'application/json' };
  const cases = [
    ['no token', { Host: own, ...json }, 403],
    ['foreign origin', { Host: own, ...json, 'X-Zuvra-Token': host.token, Origin: 'http://evil.example' }, 403],
    ['wrong host', { Host: `localhost:${host.port}`, ...json, 'X-Zuvra-Token': host.token }, 421],
  ];
  for (const [what, headers, status] of cases) {
    assert.equal(await raw('/ipc/invoke', headers, body), status, what);
  }
  assert.equal(await raw('/ipc/events', { Host: own }), 403, 'event stream without the token');

  const page = await browser.newPage();
  // From the page itself, without the token.
  await page.goto(host.pageUrl({ mode: 'onboarding' }));
  const status = await page.evaluate(async (b) => {
    const res = await fetch('/ipc/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: b });
    return res.status;
  }, body);
  assert.equal(status, 403);

  // A page of another origin that knows the token: the browser asks first, the bridge says no, nothing runs.
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>other</title>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  await page.goto(`http://127.0.0.1:${other.address().port}/`);
  const outcome = await page.evaluate(
    async ({ origin, token, b }) => {
      try {
        const res = await fetch(`${origin}/ipc/invoke`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Zuvra-Token': token },
          body: b,
        });
        return `status ${res.status}`;
      } catch {
        return 'blocked';
      }
    },
    { origin: host.origin, token: host.token, b: body },
  );
  other.close();
  assert.equal(outcome, 'blocked');

  // The program's page under another host name (a rebound name) is not served.
  const res = await page.goto(`http://localhost:${host.port}/index.html?token=${host.token}`);
  assert.equal(res.status(), 421);
  await page.close();

  assert.equal(await host.invoke('e2e_runs'), runsBefore);
});
