// The real program's pages as a Linux user meets them, in headless Chromium (a Linux browser): its own backend
// (nothing configured), no AI classifier address and no update feed. The wizard offers no Mac-only apps; the
// sign-in panel says the local page signs in this computer's user; the tour and the settings name the tray icon,
// Alt and Ctrl; the AI switch reads unavailable; the update check is left to the installer; and a popup page that
// connects after a second launch asked it to expand comes up expanded. Screenshots go to $ZUVRA_SHOTS.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { eventually } from './support/host.mjs';
import { startProgram } from './support/program.mjs';

const SHOTS = process.env.ZUVRA_SHOTS;

let dir;
let home;
let env;
let program;
let browser;
let popupUrl;

async function shot(page, name) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'zuvra-linux-page-'));
  home = join(dir, 'home');
  // The desktop's browser opener records each address; the test plays the browser.
  const bin = join(dir, 'bin');
  await mkdir(bin);
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dir, 'opened')}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  env = { PATH: `${bin}:/usr/bin:/bin`, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}` };
  program = await startProgram({ home, env });
  popupUrl = (await program.waitLine(/^popup: (\S+)$/)).match[1];
  browser = await launchBrowser();
  await browser.context.route('https://**', (route) => route.abort('internetdisconnected'));
});

after(async () => {
  await browser?.close();
  if (program) await program.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('the wizard offers no Mac-only apps on Linux', async () => {
  const url = await program.windowUrl('onboarding');
  const page = await browser.newPage();
  await page.setViewportSize({ width: 680, height: 880 });
  await page.goto(url);
  await page.getByText('VS Code', { exact: true }).waitFor();
  for (const label of ['Xcode', 'Final Cut', 'iTerm']) {
    assert.equal(await page.getByText(label, { exact: true }).count(), 0, label);
  }
  await shot(page, 'linux-onboarding-apps');
  assert.deepEqual(await program.invoke(url, 'complete_onboarding', { apps: [], domains: [], search: [] }), null);
  await page.close();
});

test('with its own backend, the sign-in panel signs in the user of this computer with one button', async () => {
  assert.equal(await program.invoke(popupUrl, 'get_backend_kind'), 'embedded');
  const page = await browser.newPage();
  await page.setViewportSize({ width: 340, height: 640 });
  await page.goto(popupUrl);
  await page.getByRole('heading', { name: 'Sign in to Zuvra' }).waitFor();
  const only = button(page, 'Sign in on this computer');
  await only.waitFor();
  await page.getByText(/signs in the user of this computer/).waitFor();
  assert.equal(await page.locator('.signin button.provider').count(), 1);
  assert.equal(await page.getByText(/Continue with (Google|Apple)/).count(), 0);
  await shot(page, 'linux-sign-in');

  await only.click();
  const authorize = await eventually(async () => {
    const text = await readFile(join(dir, 'opened'), 'utf8').catch(() => '');
    return text.split('\n').find((l) => l.includes('/auth/v1/authorize?'));
  });
  const tab = await browser.newPage();
  await tab.goto(authorize);
  if ((await tab.locator('#email').count()) > 0 && !(await tab.inputValue('#email'))) {
    await tab.fill('#email', 'me@localhost');
  }
  await Promise.all([tab.waitForURL(/\/auth\/callback/), tab.click('button[value=confirm]')]);
  await tab.close();
  await eventually(async () => (await program.invoke(popupUrl, 'get_account')).signedIn);

  // The tour's tip names the tray icon and the Linux keys.
  await page.getByRole('heading', { name: 'Your past sessions.' }).waitFor();
  await button(page, 'Next').click();
  await button(page, 'Next').click();
  await page.getByRole('heading', { name: 'Power user tip.' }).waitFor();
  const tip = await page.locator('.tour-card').textContent();
  assert.match(tip, /Click the tray icon with a modifier held: Alt \+ click to pause, Ctrl \+ click to start or end a session\./);
  assert.doesNotMatch(tip, /menu-bar|Option|Control|\u2325|\u2303/);
  await shot(page, 'linux-tour-tip');
  await button(page, "Got it, let's go").click();
  await page.getByRole('heading', { name: "You're in." }).waitFor();
  await button(page, 'Continue').click();
  await eventually(async () => !(await program.invoke(popupUrl, 'get_status')).marketingPromptUnshown);
  await page.close();
});

test('the settings name the tray keys, show AI as unavailable and leave updates to the installer', async () => {
  assert.equal(await program.invoke(popupUrl, 'get_ai_available'), false);
  const page = await browser.newPage();
  await page.setViewportSize({ width: 360, height: 700 });
  await page.goto(popupUrl);
  await page.locator('.pill').hover();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.mouse.move(20, 10);

  // No classifier address: the switch reads off, cannot be used, and says why.
  const ai = page.getByRole('switch', { name: 'AI site classification' });
  await eventually(async () => (await ai.getAttribute('aria-checked')) === 'false');
  assert.equal(await ai.isDisabled(), true);
  assert.equal((await program.invoke(popupUrl, 'get_account')).aiClassification, true);  // the stored choice stays
  await page.getByTestId('ai-unavailable').waitFor();
  assert.match(await page.getByTestId('ai-unavailable').textContent(), /^Unavailable: no AI classifier/);
  await shot(page, 'linux-settings-ai');

  await page.getByRole('button', { name: /More settings/ }).click();
  await page.mouse.move(20, 10);
  const reference = page.getByRole('region', { name: 'Reference' });
  await reference.waitFor();
  const text = await reference.textContent();
  assert.match(text, /Click the tray icon with a modifier key held\./);
  assert.match(text, /Alt \+ click/);
  assert.match(text, /Ctrl \+ click/);
  assert.doesNotMatch(text, /menu-bar|Option|Control/);
  assert.equal(await page.getByRole('button', { name: 'Check for updates' }).count(), 0);
  assert.match(await page.getByTestId('installer-updates').textContent(), /^Updates come from the way Zuvra was installed/);
  await page.getByTestId('installer-updates').scrollIntoViewIfNeeded();
  await shot(page, 'linux-settings-reference');
  await page.close();
});

test('a popup page that connects after a second launch asked to expand comes up expanded', async () => {
  // No page of the popup listens now (the bridge notices a closed stream at its next keep-alive, every 2 s); a
  // second launch shows the popup and asks it to expand.
  await new Promise((r) => setTimeout(r, 4000));
  const from = program.lines.length;
  const second = spawn(process.env.ZUVRA_PROGRAM, [], {
    stdio: 'ignore',
    env: {
      HOME: home,
      XDG_RUNTIME_DIR: join(home, 'run'),
      XDG_DATA_HOME: join(home, '.local', 'share'),
      XDG_CONFIG_HOME: join(home, '.config'),
      TMPDIR: home,
      LANG: 'C.UTF-8',
      ...env,
    },
  });
  const code = await new Promise((resolve) => second.once('exit', resolve));
  assert.equal(code, 0);
  await program.waitLine(/^window shown: popup$/, { from, ms: 10000 }).catch(() => {});
  const reopened = await program.windowUrl('popup', { from, ms: 2000 }).catch(() => popupUrl);

  const page = await browser.newPage();
  await page.setViewportSize({ width: 360, height: 700 });
  await page.goto(reopened);
  await page.locator('.panel').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('.pill').count(), 0);
  await shot(page, 'linux-expanded-after-second-launch');

  // A page that connects later again comes up as the pill: the request was heard once.
  const later = await browser.newPage();
  await later.setViewportSize({ width: 360, height: 700 });
  await page.close();
  await later.goto(reopened);
  await later.locator('.pill').waitFor();
  await later.close();
});
