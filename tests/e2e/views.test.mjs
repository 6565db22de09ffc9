// The real program's own windows in headless Chromium: a new user walks the onboarding wizard to its end (apps
// from a fixture desktop-entry tree, work sites, search engines, a session length) and the program turns into its
// tray form; the user signs in against the fake backend through the browser; an enforced break shows its overlay
// counting down, and the overlay closes at the break's end; a toast and the menu-bar highlight show.
//
// The program's wall clock runs through libfaketime (offset only, read from a file): the test moves it past the
// break's end instead of waiting five minutes. Screenshots go to $ZUVRA_SHOTS for a person to look at.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { eventually } from './support/host.mjs';
import { startFakeBackend, startProgram } from './support/program.mjs';

const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1';
const SHOTS = process.env.ZUVRA_SHOTS;

let dir;
let backend;
let program;
let browser;
let popupUrl;
let popupPage;

const svg = (colour) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" rx="14" fill="${colour}"/></svg>`;

// Four installed applications (one a browser), two of them used lately.
async function writeDesktopFixture(root, dataHome) {
  const apps = join(root, 'share', 'applications');
  const icons = join(root, 'icons');
  await mkdir(apps, { recursive: true });
  await mkdir(icons, { recursive: true });
  const entries = [
    ['code', 'Visual Studio Code', 'code %F', '#2f80ed'],
    ['slack', 'Slack', 'slack %U', '#7c3085'],
    ['blender', 'Blender', 'blender %f', '#e87d0d'],
    ['firefox', 'Firefox', 'firefox %u', '#ff7139'],
  ];
  for (const [id, name, exec, colour] of entries) {
    await writeFile(join(icons, `${id}.svg`), svg(colour));
    await writeFile(
      join(apps, `${id}.desktop`),
      `[Desktop Entry]\nType=Application\nName=${name}\nExec=${exec}\nIcon=${join(icons, `${id}.svg`)}\n`,
    );
  }
  const used = (name, exec, when) =>
    `<bookmark:application name="${name}" exec="&apos;${exec}&apos;" modified="${when}" count="1"/>`;
  await mkdir(dataHome, { recursive: true });
  await writeFile(
    join(dataHome, 'recently-used.xbel'),
    `<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///tmp/a.blend" added="2026-12-01T09:00:00Z" modified="2026-12-01T09:00:00Z" visited="2026-12-01T09:00:00Z">
    <info><metadata owner="http://freedesktop.org"><bookmark:applications>
      ${used('Blender', 'blender %f', '2026-12-02T09:00:00Z')}
      ${used('code', 'code %F', '2026-12-03T09:00:00Z')}
    </bookmark:applications></metadata></info>
  </bookmark>
</xbel>
`,
  );
  return join(root, 'share');
}

// A picture of the page; a view that scrolls inside itself is shown whole by growing the viewport for the moment.
async function shot(page, name, scroller = null) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  const size = page.viewportSize();
  const height = scroller ? await page.locator(scroller).evaluate((el) => el.scrollHeight) : size.height;
  if (height > size.height) await page.setViewportSize({ width: size.width, height });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
  if (height > size.height) await page.setViewportSize(size);
}

// A picture once `locator` shows, or as it is after a few seconds: these views are another test's to check.
async function bestEffortShot(page, locator, name) {
  await locator.waitFor({ timeout: 5000 }).catch(() => {});
  await shot(page, name);
}

const pressed = (locator) => locator.evaluate((el) => el.getAttribute('aria-pressed') === 'true');
const hasClass = (locator, c) => locator.evaluate((el, cls) => el.classList.contains(cls), c);

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'zuvra-views-'));
  const home = join(dir, 'home');
  const dataHome = join(home, '.local', 'share');
  const share = await writeDesktopFixture(join(dir, 'desktop'), dataHome);

  // The desktop's browser opener: records each address; the test plays the browser.
  const bin = join(dir, 'bin');
  await mkdir(bin);
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dir, 'opened')}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);

  await writeFile(join(dir, 'clock'), '+0\n');
  backend = await startFakeBackend();
  const env = {
    PATH: `${bin}:/usr/bin:/bin`,
    XDG_DATA_DIRS: share,
    SUPABASE_URL: backend.url,
    SUPABASE_ANON_KEY: backend.key,
    LD_PRELOAD: FAKETIME,
    FAKETIME_TIMESTAMP_FILE: join(dir, 'clock'),
    FAKETIME_NO_CACHE: '1',
    DONT_FAKE_MONOTONIC: '1',
  };
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  program = await startProgram({ home, env });
  popupUrl = (await program.waitLine(/^popup: (\S+)$/)).match[1];
  browser = await launchBrowser();
  // The tiles' online icon services stay out of the test: their pictures fail, as offline.
  await browser.context.route('https://**', (route) => route.abort('internetdisconnected'));
});

after(async () => {
  await browser?.close();
  if (program) {
    const { code, signal } = await program.stop();
    assert.equal(signal, null);
    assert.equal(code, 0);
  }
  await backend?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('libfaketime is installed (scripts/setup)', () => {
  assert.ok(existsSync(FAKETIME), FAKETIME);
});

test('a new user walks the wizard to the end and the program turns into its tray form', async () => {
  const onboardingUrl = await program.windowUrl('onboarding');
  assert.equal(new URL(onboardingUrl).searchParams.get('mode'), 'onboarding');
  await program.waitLine(/^activation policy: regular$/);

  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  await page.setViewportSize({ width: 680, height: 880 });
  await page.goto(onboardingUrl);
  await page.getByRole('heading', { name: 'Welcome to Zuvra' }).waitFor();

  // Step 1: recent apps from the recently-used file, the catalogue without the tiles they stand for, dimmed tiles
  // for what is not installed.
  const recent = page.locator('[data-grid=recent] .ob-tile-label');
  await eventually(async () => (await recent.count()) === 2);
  assert.deepEqual(await recent.allTextContents(), ['Visual Studio Code', 'Blender']);
  await page.getByText('Suggested').waitFor();
  const suggested = page.locator('[data-grid=suggested]');
  assert.equal(await suggested.locator('[data-tile="VS Code"]').count(), 0);
  await eventually(async () => hasClass(suggested.locator('[data-tile="Figma"]'), 'is-dim'));
  assert.equal(await hasClass(suggested.locator('[data-tile="Slack"]'), 'is-dim'), false);
  // The installed application's own icon, from the program.
  await eventually(async () =>
    suggested.locator('[data-tile="Slack"] img').evaluate((img) => img.src.startsWith('data:image/png') && img.complete),
  );

  await page.locator('[data-grid=recent] [data-tile="Blender"]').click();
  await suggested.locator('[data-tile="Slack"]').click();
  await suggested.locator('[data-tile="Figma"]').click();
  assert.equal(await pressed(suggested.locator('[data-tile="Figma"]')), true);

  // A suggestion from the installed applications; a browser brings the warning.
  const appInput = page.locator('[data-input=app]');
  await appInput.pressSequentially('fire');
  await page.locator('.ob-suggestion', { hasText: 'Firefox' }).click();
  assert.equal(await appInput.inputValue(), '');
  await page.getByText('is a browser — adding it means any site you visit counts as productive.').waitFor();
  await shot(page, 'onboarding-1-browser-warning', '.ob-page');
  await page.getByRole('button', { name: 'Remove Firefox' }).click();
  await appInput.pressSequentially('Inkscape');
  await appInput.press('Enter');
  assert.equal(await page.locator('.ob-warning').count(), 0);
  assert.deepEqual(await page.locator('.ob-tag').allInnerTexts(), ['Inkscape\n×']);
  await shot(page, 'onboarding-1-apps', '.ob-page');
  await page.getByRole('button', { name: 'Next: pick your work websites →' }).click();

  // Step 2: tiles of one domain are one choice; a typed site is normalised and never added twice.
  const sites = page.locator('[data-grid=sites]');
  await sites.locator('[data-tile="Google Docs"]').click();
  for (const label of ['Google Sheets', 'Google Slides', 'Gmail']) {
    assert.equal(await pressed(sites.locator(`[data-tile="${label}"]`)), true, label);
  }
  await sites.locator('[data-tile="GitHub"]').click();
  await page.locator('[data-grid=search] [data-tile="DuckDuckGo"]').click();
  const siteInput = page.locator('[data-input=site]');
  await siteInput.fill('https://www.Acme.dev/board');
  await siteInput.press('Enter');
  assert.equal(await siteInput.inputValue(), '');
  await siteInput.fill('github.com');
  await siteInput.press('Enter');
  assert.equal(await siteInput.inputValue(), 'github.com');
  await siteInput.fill('');
  assert.deepEqual(await page.locator('.ob-tag').allInnerTexts(), ['acme.dev\n×']);
  await shot(page, 'onboarding-2-sites', '.ob-page');
  // In the window as it fits an 800 pixel high screen under a panel, the step's buttons show without scrolling.
  await page.setViewportSize({ width: 680, height: 730 });
  await page.locator('.ob-page').evaluate((el) => el.scrollTo(0, 0));
  const next = await page.getByRole('button', { name: 'Next \u2192', exact: true }).boundingBox();
  assert.ok(next && next.y >= 0 && next.y + next.height <= 730, `Next stands at ${JSON.stringify(next)}`);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'onboarding-2-sites-low-window.png') });
  await page.setViewportSize({ width: 680, height: 880 });

  // Back and forth keeps every choice.
  await page.getByRole('button', { name: '← Back' }).click();
  assert.equal(await pressed(page.locator('[data-grid=suggested] [data-tile="Slack"]')), true);
  await page.getByRole('button', { name: 'Next: pick your work websites →' }).click();
  assert.equal(await pressed(page.locator('[data-grid=sites] [data-tile="GitHub"]')), true);
  await page.getByRole('button', { name: 'Next →' }).click();

  // Step 3: a length chosen twice is no choice; another one sticks.
  const lengths = page.locator('[data-grid=lengths]');
  await lengths.getByRole('button', { name: '1h 30m' }).click();
  await lengths.getByRole('button', { name: '1h 30m' }).click();
  assert.equal(await pressed(lengths.getByRole('button', { name: '1h 30m' })), false);
  await lengths.getByRole('button', { name: '45 min' }).click();
  await shot(page, 'onboarding-3-length', '.ob-page');

  // The first finish fails (held, then answered with an error, on its way to the program): the button says so
  // while it waits, then can be pressed again with every choice kept.
  let release;
  const held = new Promise((r) => (release = r));
  let sent = null;
  await page.route('**/ipc/invoke', async (route) => {
    const call = route.request().postDataJSON();
    if (call.cmd !== 'complete_onboarding' || sent) return route.continue();
    sent = call.args;
    await held;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'disk full' }) });
  });
  await page.getByRole('button', { name: 'Start Zuvra' }).click();
  const starting = page.getByRole('button', { name: 'Starting…' });
  await starting.waitFor();
  assert.equal(await starting.isDisabled(), true);
  await eventually(() => sent);
  assert.deepEqual(sent, {
    apps: ['Blender', 'Slack', 'Figma', 'Inkscape'],
    domains: ['google.com', 'github.com', 'acme.dev'],
    search: ['duckduckgo.com'],
  });
  release();
  await page.getByRole('button', { name: 'Start Zuvra' }).waitFor();
  assert.deepEqual(errors, ['complete_onboarding failed: disk full']);
  assert.equal(await pressed(lengths.getByRole('button', { name: '45 min' })), true);
  await page.unroute('**/ipc/invoke');

  const from = program.lines.length;
  await page.getByRole('button', { name: 'Start Zuvra' }).click();
  await program.waitLine(/^window closed: onboarding$/, { from });
  await program.waitLine(/^activation policy: accessory$/, { from });
  await program.waitLine(/^window shown: popup$/, { from });
  assert.equal(errors.length, 1, errors.join('\n'));

  // What was chosen is stored.
  assert.deepEqual(await program.invoke(popupUrl, 'get_productivity_apps'), ['Blender', 'Slack', 'Figma', 'Inkscape']);
  assert.deepEqual(await program.invoke(popupUrl, 'get_productivity_domains'), ['google.com', 'github.com', 'acme.dev']);
  const status = await program.invoke(popupUrl, 'get_status');
  assert.equal(status.typicalSessionMins, 45);
  await page.close();
});

test('the user signs in through the browser against the fake backend', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 340, height: 640 });
  await page.goto(popupUrl);
  // Signed out, the popup opens on its sign-in panel; its Google button starts the sign-in.
  await page.locator('.signin').waitFor();
  await shot(page, 'popup-sign-in');
  await page.locator('.btn.provider.google').click();
  const authorize = await eventually(async () => {
    const text = await readFile(join(dir, 'opened'), 'utf8').catch(() => '');
    return text.split('\n').find((l) => l.startsWith(`${backend.url}/auth/v1/authorize?`));
  });
  const tab = await browser.newPage();
  await tab.goto(authorize);
  assert.ok(new URL(tab.url()).pathname.startsWith('/auth/callback'), tab.url());
  await tab.close();
  await eventually(async () => (await program.invoke(popupUrl, 'get_account')).signedIn);

  // Pictures of the popup's states for a person to look at (its own test checks them).
  await bestEffortShot(page, page.getByRole('button', { name: 'Skip tour' }), 'popup-tour');
  await page.getByRole('button', { name: 'Skip tour' }).click().catch(() => {});
  await bestEffortShot(page, page.locator('.panel-body'), 'popup-watching');
  popupPage = page;
});

test('an enforced break shows the overlay counting down, and it closes at the end of the break', async () => {
  assert.equal(await program.invoke(popupUrl, 'start_session_now'), null);
  await bestEffortShot(popupPage, popupPage.getByRole('button', { name: 'End Session' }), 'popup-session');
  const from = program.lines.length;
  assert.equal(await program.invoke(popupUrl, 'take_break'), null);
  const overlayUrl = await program.windowUrl('break-overlay-0', { from });

  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  // Until the program first answers, the overlay shows the whole break.
  let answer;
  const firstAnswer = new Promise((r) => (answer = r));
  await page.route('**/ipc/invoke', async (route) => {
    await firstAnswer;
    return route.continue().catch(() => {}); // the page may be gone by then
  });
  await page.goto(overlayUrl);
  const countdown = page.locator('.break-overlay .countdown');
  await page.getByText('Take a break.').waitFor();
  await page.getByText('Your work will be here.').waitFor();
  assert.equal(await countdown.innerText(), '5:00');
  answer();
  // It counts: 5:00 at first, then the seconds the program gives.
  await eventually(async () => /^4:5\d$/.test(await countdown.innerText()), { tries: 100, ms: 100 });
  await shot(page, 'break-overlay');
  await shot(popupPage, 'popup-enforced-break');

  // The break's five minutes pass on the program's clock.
  const end = program.lines.length;
  await writeFile(join(dir, 'clock'), '+301\n');
  await program.waitLine(/^window closed: break-overlay-0$/, { from: end });
  await eventually(async () => (await countdown.innerText()) === '0:00');
  assert.equal(await program.invoke(popupUrl, 'get_break_remaining'), 0);
  await shot(page, 'break-overlay-end');
  await page.close();
  const pill = await browser.newPage();
  await pill.setViewportSize({ width: 160, height: 28 });
  await pill.goto(popupUrl);
  await bestEffortShot(pill, pill.locator('.pill'), 'popup-pill');
  await pill.close();
  await popupPage.close();
});

test('a toast shows its text in a pill', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 190, height: 44 });
  const origin = new URL(popupUrl).origin;
  await page.goto(`${origin}/index.html?mode=toast&msg=Paused%2015%20min`);
  assert.equal(await page.locator('.toast-pill').innerText(), 'Paused 15 min');
  await shot(page, 'toast');
  await page.goto(`${origin}/index.html?mode=toast`);
  assert.equal(await page.locator('.toast-pill').innerText(), '');
  await page.close();
});

test('the menu-bar highlight pulses, and stands still when the user asks for reduced motion', async () => {
  const from = program.lines.length;
  assert.equal(await program.invoke(popupUrl, 'highlight_menubar_icon'), null);
  const url = await program.windowUrl('menubar-highlight', { from });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 54, height: 54 });
  await page.goto(url);
  const ring = page.locator('.mb-ring');
  const look = () =>
    ring.evaluate((el) => {
      const after = getComputedStyle(el, '::after');
      return {
        animation: after.animationName,
        duration: after.animationDuration,
        page: getComputedStyle(document.body).backgroundColor,
        html: document.documentElement.classList.contains('mb-highlight'),
      };
    });
  assert.deepEqual(await look(), { animation: 'mb-pulse', duration: '1.1s', page: 'rgba(0, 0, 0, 0)', html: true });
  await shot(page, 'menubar-highlight');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal((await look()).animation, 'none');

  const closing = program.lines.length;
  assert.equal(await program.invoke(popupUrl, 'clear_menubar_highlight'), null);
  await program.waitLine(/^window closed: menubar-highlight$/, { from: closing });
  await page.close();
});
