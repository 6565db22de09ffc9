// A site marked as work from a page of the program stops being a distraction at the next detection pass, and the
// settings page's commands change what the session works with.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, eventually } from './support/host.mjs';
import { launchBrowser } from './support/browser.mjs';
import { invokeFromPage, recordEvents, receivedEvents } from './support/page_bridge.mjs';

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

const state = () => host.invoke('e2e_state');
const passes = (count, secs = 1) => host.invoke('e2e_passes', { count, secs });

test('marking the site in front as work ends its distraction', async () => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl());
  await recordEvents(page);
  assert.equal(await host.invoke('e2e_start_session'), true);

  // A built-in distraction site in front: a candidate at once, an open distraction after its grace.
  await host.invoke('e2e_front', { app: 'Google Chrome', url: 'https://www.reddit.com/r/cpp/' });
  await passes(1);
  assert.equal((await state()).candidate, true);
  await passes(25);
  assert.equal((await state()).open, true);

  const answer = await invokeFromPage(page, 'reclassify', {
    kind: 'site',
    value: 'reddit.com',
    verdict: 'work',
    scope: 'site',
  });
  assert.deepEqual(answer, { ok: true, value: null });
  let s = await state();
  assert.deepEqual([s.candidate, s.open, s.workSites], [false, false, ['reddit.com']]);
  await eventually(async () =>
    (await receivedEvents(page)).some((e) => e.event === 'distraction-changed' && e.payload?.active === false),
  );

  await passes(1);
  s = await state();
  assert.deepEqual([s.candidate, s.open], [false, false]);
  await passes(60);
  assert.equal((await state()).candidate, false);
  await page.close();
});

test('marking a site as work takes off the distraction entry typed with its scheme and www', async () => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl());
  await host.invoke('e2e_front', { app: 'Google Chrome', url: 'https://news.example/today' });
  await passes(1);
  assert.equal((await state()).candidate, true);

  const answer = await invokeFromPage(page, 'reclassify', { kind: 'site', value: 'News.example', verdict: 'work' });
  assert.deepEqual(answer, { ok: true, value: null });
  const s = await state();
  assert.deepEqual(s.distractionSites, []);
  assert.deepEqual(s.workSites, ['reddit.com', 'news.example']);
  await passes(5);
  assert.equal((await state()).candidate, false);

  // A command's argument error reaches the page as the call's error.
  const refused = await invokeFromPage(page, 'reclassify', { kind: 'site', value: 'x.tld' });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /verdict/);
  await page.close();
});

test('the settings page changes the settings and the work lists', async () => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl());
  const calls = [
    ['set_arm_minutes', { minutes: 0 }, null],
    ['set_break_minutes', { minutes: 5 }, null],
    ['set_response_mode', { mode: 'strict' }, null],
    ['set_quiet_hours', { enabled: true, start: '22:00', end: '25:00' }, null],
    ['toggle_focus_mode', {}, true],
    ['update_productivity_settings', { apps: [' Editor '], domains: ['https://www.Wiki.example/Team/'] }, null],
    ['add_work_site', { domain: 'HTTPS://Docs.example:443/x' }, null],
  ];
  for (const [cmd, args, value] of calls) {
    assert.deepEqual(await invokeFromPage(page, cmd, args), { ok: true, value }, cmd);
  }
  assert.deepEqual((await state()).settings, {
    armMinutes: 1,
    breakMinutes: 15,
    responseMode: 'strict',
    focusMode: true,
    quietHours: true,
    quietStart: '22:00',
    quietEnd: '08:00',
    workApps: ['Editor'],
  });
  assert.deepEqual(await invokeFromPage(page, 'get_productivity_domains'), {
    ok: true,
    value: ['wiki.example/team', 'docs.example'],
  });
  assert.deepEqual(await invokeFromPage(page, 'toggle_focus_mode'), { ok: true, value: false });
  await page.close();
});

test('a setting that cannot be written is answered as an error and keeps its value', async (t) => {
  const page = await browser.newPage();
  await page.goto(host.pageUrl());
  const before = (await state()).settings;
  try {
    await host.invoke('e2e_refuse_writes', { on: true });
  } catch (e) {
    t.skip(String(e));
    await page.close();
    return;
  }
  try {
    const answer = await invokeFromPage(page, 'set_break_minutes', { minutes: 45 });
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^the setting could not be saved: /);
    assert.deepEqual((await state()).settings, before);
  } finally {
    await host.invoke('e2e_refuse_writes', { on: false });
  }
  assert.deepEqual(await invokeFromPage(page, 'set_break_minutes', { minutes: 45 }), { ok: true, value: null });
  assert.equal((await state()).settings.breakMinutes, 45);
  await page.close();
});
