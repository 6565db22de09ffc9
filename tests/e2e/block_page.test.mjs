// The block page in headless Chromium, written by the program's own code (block_page_host.cpp) into its private
// runtime directory and loaded from there, as a parked tab loads it. The page's timers run on Playwright's fake
// clock, which stands still, so each poll happens when the test moves the clock on; sites the page returns to are answered by a route.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser } from './support/browser.mjs';

let host;
let browser;
let runtime;

async function startBlockPageHost() {
  runtime = await mkdtemp(join(tmpdir(), 'zuvra-runtime-'));
  const child = spawn(process.env.ZUVRA_E2E_HOST, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
  return {
    send(...cmd) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${JSON.stringify(cmd)}\n`);
      });
    },
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      if (child.exitCode === null) await exited;
      return child.exitCode;
    },
  };
}

before(async () => {
  host = await startBlockPageHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  assert.equal(await host?.stop(), 0);
  await rm(runtime, { recursive: true, force: true });
});

// A page on the fake clock whose web addresses are answered without a network. Every script element the page
// adds is noted (window.zuvraPolls), so a poll is seen the moment it starts.
async function newPage() {
  const page = await browser.newPage();
  // Time stands still but for runFor.
  await page.clock.install({ time: new Date('2025-05-06T10:00:00Z') });
  await page.clock.pauseAt(new Date('2025-05-06T10:00:01Z'));
  await page.addInitScript(() => {
    window.zuvraPolls = [];
    const append = Element.prototype.appendChild;
    Element.prototype.appendChild = function (child) {
      if (child instanceof HTMLScriptElement) window.zuvraPolls.push(child.getAttribute('src'));
      return append.call(this, child);
    };
  });
  await page.route((url) => url.protocol === 'http:' || url.protocol === 'https:', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<title>the site</title>' }),
  );
  return page;
}

// Parks the address and opens the block page as the browser would show it.
async function parked(url, { snooze = false, allow = false } = {}) {
  const address = await host.send('park', url, snooze, allow);
  const page = await newPage();
  await page.goto(address);
  return { page, address };
}

const polls = (page) => page.evaluate(() => window.zuvraPolls);
const shown = (page, id) => page.locator(`#${id}`).isVisible();
const waitShown = (page, id) => page.locator(`#${id}`).waitFor({ state: 'visible' });
const waitHidden = (page, id) => page.locator(`#${id}`).waitFor({ state: 'hidden' });

test('the page lives in the private runtime directory', async () => {
  const { address, page } = await parked('https://a.example/');
  const dir = join(runtime, 'app.zuvra.desktop');
  assert.equal(address, `file://${dir}/zuvra_parked.html#https://a.example/`);
  assert.equal((await stat(dir)).mode & 0o777, 0o700);
  assert.equal((await stat(join(dir, 'zuvra_parked.html'))).mode & 0o777, 0o600);
  assert.equal((await stat(join(dir, 'zuvra_state.js'))).mode & 0o777, 0o600);
  assert.equal(await page.title(), 'Blocked by Zuvra');
  await page.close();
});

test('it stays while the site is blocked and returns when blocking ends', async () => {
  await host.send('state', false, false);
  const { page, address } = await parked('https://video.example/watch?v=1&zuvra5=1', { snooze: true, allow: true });
  // Parking stripped the marker from the address the page keeps.
  assert.ok(address.endsWith('#https://video.example/watch?v=1'));
  assert.ok(await shown(page, 'z5'));
  assert.ok(await shown(page, 'zallow'));
  assert.equal(await shown(page, 'zwork'), false);

  assert.deepEqual(await polls(page), []);
  await page.clock.runFor(999);
  assert.deepEqual(await polls(page), []);
  await page.clock.runFor(1);
  assert.deepEqual(await polls(page), ['zuvra_state.js?v=1']);
  await waitShown(page, 'zwork');
  assert.equal(page.url(), address);
  // The script element goes once it has loaded.
  assert.equal(await page.evaluate(() => document.querySelectorAll('script[src]').length), 0);

  // The escape buttons follow the hide flag at each poll, and the page stays where it is.
  await host.send('state', true, true);
  await page.clock.runFor(2500);
  assert.deepEqual(await polls(page), ['zuvra_state.js?v=1', 'zuvra_state.js?v=2']);
  await waitHidden(page, 'zwork');
  await waitHidden(page, 'z5');
  await waitHidden(page, 'zallow');
  assert.equal(page.url(), address);
  await host.send('state', true, false);
  await page.clock.runFor(2500);
  await waitShown(page, 'zwork');
  assert.ok(await shown(page, 'z5'));
  assert.equal(page.url(), address);

  await host.send('end');
  await page.clock.runFor(2500);
  await page.waitForURL('https://video.example/watch?v=1');
  await page.close();
});

test('a released site returns, and only that site', async () => {
  await host.send('state', false, false);
  const tabs = {};
  for (const [name, url] of [
    ['x', 'https://x.com/a'],
    ['netflix', 'https://www.netflix.com/title/1'],
    ['sub', 'https://sub.x.com/'],
    ['guide', 'https://docs.example.com/Guide/intro?utm_source=z'],
    ['guidebook', 'https://docs.example.com/guidebook'],
  ]) {
    tabs[name] = { url, ...(await parked(url)) };
  }
  const all = Object.values(tabs);
  // Moves every open block page past its next poll; `hide` is flipped with each step so that a page that stays
  // shows it has seen the step's state.
  const step = async (hide, ms) => {
    await host.send('state', true, hide);
    for (const t of all) if (!t.page.isClosed() && t.page.url() === t.address) await t.page.clock.runFor(ms);
  };
  const returns = async (t) => {
    await t.page.waitForURL(t.url);
    await t.page.close();
  };
  const stays = async (t, hide) => {
    await (hide ? waitHidden(t.page, 'zwork') : waitShown(t.page, 'zwork'));
    assert.equal(t.page.url(), t.address);
  };

  await host.send('release', 'X.com');
  await step(false, 1000);
  await returns(tabs.x);
  for (const t of [tabs.netflix, tabs.sub, tabs.guide, tabs.guidebook]) await stays(t, false);

  await host.send('release', 'docs.example.com/guide/');
  await step(true, 2500);
  await returns(tabs.guide);
  for (const t of [tabs.netflix, tabs.sub, tabs.guidebook]) await stays(t, true);

  // A site made a distraction again is blocked again.
  await host.send('unrelease', 'x.com');
  const again = await parked('https://x.com/b');
  await again.page.clock.runFor(1000);
  await stays({ ...again, url: 'https://x.com/b' }, true);
  await again.page.close();
  for (const t of [tabs.netflix, tabs.sub, tabs.guidebook]) await t.page.close();
});

test('five more minutes sends its marker at once', async () => {
  await host.send('state', true, false);
  const { page } = await parked('https://www.example.com/watch?v=1', { snooze: true });
  assert.equal(await page.locator('#z5').textContent(), 'Give me 5 more min');
  assert.equal(
    await page.locator('#z5note').textContent(),
    "After 5 minutes you'll be brought back to your work tab. Once per site.",
  );
  assert.equal(await shown(page, 'zallow'), false);
  await page.locator('#z5').click();
  await page.waitForURL('https://www.example.com/watch?v=1&zuvra5=1');
  await page.close();
});

test('this is work asks once more, forgets after five seconds, then sends its marker', async () => {
  await host.send('state', true, false);
  const { page } = await parked('https://www.example.com/docs');
  await page.clock.runFor(1000);
  await waitShown(page, 'zwork');
  assert.equal(await shown(page, 'z5'), false);
  assert.equal(await shown(page, 'zallow'), false);
  const button = page.locator('#zworkbtn');
  const note = page.locator('#zworknote');

  await button.click();
  assert.equal(await button.textContent(), 'Always allow example.com?');
  assert.equal(
    await note.textContent(),
    'This is permanent. Zuvra will never block it again, in this session or any future one.',
  );
  assert.equal(await note.evaluate((n) => n.style.opacity), '0.6');
  await page.clock.runFor(5000);
  assert.equal(await button.textContent(), 'This is work');
  assert.equal(await note.textContent(), 'Zuvra got this one wrong. It stops blocking this site, now and from now on.');
  assert.equal(await note.evaluate((n) => n.style.opacity), '0.35');
  assert.equal(page.url().startsWith('file://'), true);

  await button.click();
  await button.click();
  await page.waitForURL('https://www.example.com/docs?zuvra_work=1');
  await page.close();
});

test('the allow buttons arm one at a time and replace a marker already there', async () => {
  await host.send('state', true, false);
  const { address } = await parked('https://www.example.com/watch?v=1', { allow: true });
  // A tab that came back with an allow marker and was shown the page again.
  const page = await newPage();
  await page.goto(`${address}&zuvra_allow=15`);
  const fifteen = page.locator('#zallow button[data-mins="15"]');
  const thirty = page.locator('#zallow button[data-mins="30"]');
  assert.equal(await fifteen.textContent(), 'Allow 15 min');

  await fifteen.click();
  assert.equal(await fifteen.textContent(), 'Are you sure? 15 min');
  assert.equal(await fifteen.getAttribute('data-armed'), '1');
  await thirty.click();
  assert.equal(await thirty.textContent(), 'Are you sure? 30 min');
  assert.equal(await fifteen.textContent(), 'Allow 15 min');
  assert.equal(await fifteen.getAttribute('data-armed'), null);
  await page.clock.runFor(5000);
  assert.equal(await thirty.textContent(), 'Allow 30 min');

  await thirty.click();
  await thirty.click();
  await page.waitForURL('https://www.example.com/watch?v=1&zuvra_allow=30');
  await page.close();
});

test('with the hide flag set no button is left after the first poll', async () => {
  await host.send('state', true, true);
  const { page } = await parked('https://video.example/', { snooze: true, allow: true });
  assert.ok(await shown(page, 'z5'));
  await page.clock.runFor(1000);
  await waitHidden(page, 'z5');
  await waitHidden(page, 'zallow');
  assert.equal(await shown(page, 'zwork'), false);
  await page.close();
});

test('a page without a web address to return to never polls and never leaves', async () => {
  await host.send('state', false, false);
  const { address } = await parked('chrome://newtab/', { snooze: true, allow: true });
  assert.ok(!address.includes('#'));
  for (const suffix of ['', '#chrome://newtab/', '#file:///etc/hosts', '#javascript:alert(1)']) {
    const page = await newPage();
    await page.goto(address + suffix);
    await page.clock.runFor(10000);
    assert.deepEqual(await polls(page), [], suffix);
    for (const id of ['z5', 'z5note', 'zwork', 'zallow']) assert.equal(await shown(page, id), false, suffix);
    assert.equal(page.url(), address + suffix);
    await page.close();
  }
});
