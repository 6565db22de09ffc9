// Onboarding completed from the program's own onboarding page: the real program stores the picks, turns on launch
// at login and moves to the tray (the onboarding window closes and the popup shows) without a restart.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, realpath, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { eventually } from './support/host.mjs';
import { launchBrowser } from './support/browser.mjs';
import { invokeFromPage, recordEvents, receivedEvents } from './support/page_bridge.mjs';

const program = process.env.ZUVRA_E2E_HOST;
let home;
let child;
let popupUrl;
let browser;

before(async () => {
  home = await mkdtemp(join(tmpdir(), 'zuvra-onboarding-'));
  await mkdir(join(home, 'run'), { mode: 0o700 });
  // A first start in a fresh home: no desktop, no session bus, no backend configured.
  child = spawn(program, [], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: {
      HOME: home,
      XDG_RUNTIME_DIR: join(home, 'run'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
      PATH: '/usr/bin:/bin',
      TMPDIR: home,
    },
  });
  popupUrl = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^popup: (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.once('exit', (code) => reject(new Error(`the program ended with ${code} before it was ready`)));
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  await rm(home, { recursive: true, force: true });
});

const dataDir = () => join(home, '.local', 'share', 'app.zuvra.desktop');
const programLog = () => readFile(join(dataDir(), 'zuvra.log'), 'utf8');
const storedSetting = (key) =>
  execFileSync('sqlite3', [join(dataDir(), 'zuvra.db'), `SELECT value FROM settings WHERE key='${key}'`], {
    encoding: 'utf8',
  }).trim();

test('completing onboarding stores the picks, turns on launch at login and moves to the tray', async () => {
  assert.match(await programLog(), /SQLite: /);
  assert.equal(storedSetting('onboarding_complete'), '');

  const page = await browser.newPage();
  const onboarding = new URL(popupUrl);
  onboarding.searchParams.set('mode', 'onboarding');
  await page.goto(onboarding.href);
  await recordEvents(page);

  const answer = await invokeFromPage(page, 'complete_onboarding', {
    apps: [' Code ', '  ', 'Terminal'],
    domains: [' HTTPS://WWW.Docs.Example.com/Guide/ ', 'github.com'],
    search: ['https://search.example/'],
  });
  assert.deepEqual(answer, { ok: true, value: null });

  // The lists, as the settings page reads them and as stored.
  assert.deepEqual(await invokeFromPage(page, 'get_productivity_apps'), { ok: true, value: ['Code', 'Terminal'] });
  assert.deepEqual(await invokeFromPage(page, 'get_productivity_domains'), {
    ok: true,
    value: ['docs.example.com/guide', 'github.com'],
  });
  assert.equal(storedSetting('productivity_apps'), '["Code","Terminal"]');
  assert.equal(storedSetting('productivity_domains'), '["docs.example.com/guide","github.com"]');
  assert.equal(storedSetting('search_domains'), '["search.example"]');
  assert.equal(storedSetting('onboarding_complete'), 'true');

  // Launch at login: the desktop's autostart entry starts this very program.
  const entry = await readFile(join(home, '.config', 'autostart', 'app.zuvra.desktop'), 'utf8');
  assert.match(entry, /^\[Desktop Entry\]\nType=Application\n/);
  assert.ok(entry.includes(`\nExec="${await realpath(program)}"\n`), entry);
  assert.deepEqual(await invokeFromPage(page, 'get_autostart'), { ok: true, value: true });

  // The tray form: the popup is shown under the tray icon (the page hears where it opens), the onboarding window
  // is gone.
  await eventually(async () => (await receivedEvents(page)).some((e) => e.event === 'anchor-changed'));
  await eventually(async () => (await programLog()).includes('Running from the tray'));
  const log = await programLog();
  assert.ok(log.indexOf('Onboarding complete') < log.indexOf('Running from the tray'), log);
  assert.ok(!log.includes('autostart enable failed'), log);
  await page.close();
});
