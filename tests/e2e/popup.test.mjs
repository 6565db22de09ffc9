// The popup panel in headless Chromium against the real program: `zuvra` with a terminal in front on a private X
// server, the fake backend as its hosted service and its stored sign-in in a private Secret Service.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { eventually, startHost } from './support/host.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// The program with the host's options, and the popup page opened in a window of the popup's expanded size.
async function open(args = []) {
  const host = await startHost(process.env.ZUVRA_E2E_HOST, args);
  const page = await browser.newPage();
  await page.setViewportSize({ width: 360, height: 700 });
  await page.goto(host.popupUrl);
  const status = () => host.invoke('get_status');
  const until = (f) => eventually(async () => f(await status()), { tries: 150, ms: 200 });
  return { host, page, status, until };
}

async function close({ host, page }) {
  await page.close();
  assert.equal(await host.stop(), 0);
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

// The pointer on the panel's header (or on the pill, which then expands): the panel stays open while it is there.
// Needed after a click that makes the panel shorter than where the pointer stands, since leaving it folds it.
async function pointAtPanel(page) {
  await page.mouse.move(300, 690);
  await page.mouse.move(20, 10);
  await page.locator('.panel').waitFor();
}

test('the pill expands into the panel, and a session runs from arming through a pause to its end', async () => {
  const p = await open();
  const { page, until } = p;
  try {
    // Collapsed: the pill with what is in front.
    const pill = page.locator('.pill');
    await pill.waitFor();
    const label = pill.locator('.pill-label');
    await eventually(async () => !['', 'Watching\u2026'].includes(await label.textContent()));

    // The pointer on the pill opens the panel; leaving the panel folds it back after a moment.
    await pill.hover();
    const panel = page.locator('.panel');
    await panel.waitFor();
    await page.getByText('Session starts within').waitFor();
    await until((s) => s.state === 'arming');
    await eventually(async () => /^\d+:\d\d$/.test(await page.getByTestId('arming').textContent()));
    await page.mouse.move(350, 695);
    await pill.waitFor();
    await pill.hover();
    await panel.waitFor();

    // Start now: the session timer runs and the dot is green.
    await button(page, 'Start session now').click();
    await until((s) => s.state === 'active');
    const timer = page.getByTestId('timer');
    await timer.waitFor();
    await eventually(async () => /^00:00:0[1-9]$/.test(await timer.textContent()));
    await page.locator('.header-dot.dot-g').waitFor();
    await page.getByText('Currently on').waitFor();

    // A pause: the choice, then the paused banner with its countdown, then resume.
    await button(page, 'Pause Zuvra').click();
    await page.getByText("Pause Zuvra? Nothing is tracked, blocked, or enforced until it's back.").waitFor();
    await button(page, '30 min').click();
    await button(page, 'Sure? 30 min').waitFor();
    await button(page, 'Cancel').click();
    await pointAtPanel(page);
    await button(page, 'Pause Zuvra').click();
    await button(page, '30 min').waitFor();
    await button(page, '5 min').click();
    await pointAtPanel(page);
    const paused = await until((s) => s.paused && s);
    assert.equal(paused.pausesLeft, 1);
    await eventually(async () => /^Zuvra paused\. Resuming in [45]:\d\d$/.test(await page.locator('.paused-banner').textContent()));
    assert.equal(await page.getByText('Currently on').count(), 0);
    await button(page, '\u25b6 Resume now').click();
    await until((s) => s.state === 'active' && !s.paused);
    await pointAtPanel(page);

    // Focus mode: on at once, off only after the confirmation.
    const focus = page.getByRole('switch', { name: 'Focus mode' });
    await focus.click();
    await until((s) => s.focusMode);
    await page.getByText('Locked in \u2014 no snooze.').waitFor();
    await focus.click();
    await button(page, 'Keep going').click();
    assert.equal((await p.status()).focusMode, true);
    await focus.click();
    await button(page, 'Yes, I need a break').click();
    await until((s) => !s.focusMode);
    await pointAtPanel(page);

    // The end: the summary, then the History tab lists the session.
    await button(page, 'End Session').click();
    await until((s) => s.state === 'ended');
    await pointAtPanel(page);
    await page.getByText('Session ended', { exact: true }).waitFor();
    await button(page, 'Start a new session').waitFor();
    await page.getByRole('tab', { name: 'History' }).click();
    const row = page.locator('.history-row');
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    assert.match(await row.textContent(), /Clean session.*0 dist\./);
    await row.click();
    await page.getByText('Focus mode').waitFor();
    assert.equal(await page.locator('.history-detail').getByText('Off').count(), 1);
    await row.click();
    assert.equal(await page.locator('.history-detail').count(), 0);

    // From the keyboard: Tab goes on in reading order, the focused control shows a ring, Enter presses it.
    await page.getByRole('tab', { name: 'History' }).focus();
    await page.keyboard.press('Shift+Tab');
    const focused = () =>
      page.evaluate(() => [document.activeElement.textContent, getComputedStyle(document.activeElement).outlineStyle]);
    assert.deepEqual(await focused(), ['Now', 'solid']);
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Now', selected: true }).waitFor();
    await page.keyboard.press('Tab');
    assert.deepEqual(await focused(), ['History', 'solid']);
    await page.keyboard.press('Tab');  // the ended session shows for 10 s, then the panel is back to watching
    const [text, ring] = await focused();
    assert.ok(['Start a new session', 'Start session now'].includes(text), text);
    assert.equal(ring, 'solid');
  } finally {
    await close(p);
  }
});

// The pill shows no clock: it asks for the status when it shows, then follows what the program tells it.
test('the pill follows a session the program starts and ends without asking again', async () => {
  const host = await startHost(process.env.ZUVRA_E2E_HOST);
  const page = await browser.newPage();
  const p = { host, page };
  try {
    const polls = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/ipc/invoke') && (r.postData() ?? '').includes('"get_status"')) polls.push(r.url());
    });
    await page.setViewportSize({ width: 360, height: 700 });
    await page.goto(host.popupUrl);
    const pill = page.locator('.pill');
    await pill.waitFor();
    await eventually(async () => polls.length > 0);
    const asked = polls.length;

    await host.invoke('start_session_now');
    await page.locator('.pill.dot-g').waitFor();
    await host.invoke('end_session');
    // Only the status has the ended session's length: the pill learnt it from the program.
    await eventually(async () => /^\d+s \u00b7 done$/.test(await pill.locator('.pill-label').textContent()));
    assert.equal(polls.length, asked, 'the pill asked nothing more');
    assert.equal(await page.locator('.panel').count(), 0);
  } finally {
    await close(p);
  }
});

test('each settings page changes a setting that the status then shows', async () => {
  const p = await open();
  const { host, page, until } = p;
  try {
    await page.locator('.pill').hover();
    await button(page, 'Settings').click();
    await pointAtPanel(page);

    // The main page: the AI switches show nothing until the account is read, then its values.
    const ai = page.getByRole('switch', { name: 'AI site classification' });
    await eventually(async () => (await ai.getAttribute('aria-checked')) !== 'mixed');
    const before = (await host.invoke('get_account')).aiClassification;
    assert.equal(await ai.getAttribute('aria-checked'), String(before));
    await ai.click();
    await eventually(async () => (await host.invoke('get_account')).aiClassification === !before);
    await button(page, '10m').click();
    await until((s) => s.armMinutes === 10);
    await button(page, 'Strict').click();
    await until((s) => s.responseMode === 'strict');
    await eventually(async () => (await button(page, 'Strict').getAttribute('aria-pressed')) === 'true');

    // More settings: the timing presets and switches.
    await page.getByRole('button', { name: /More settings/ }).click();
    await pointAtPanel(page);
    const ask = page.getByRole('group', { name: "Ask if you're done after" });
    await ask.getByRole('button', { name: /^Auto \(\d+m\)$/ }).waitFor();
    await ask.getByRole('button', { name: '30m', exact: true }).click();
    await until((s) => s.endAskMins === 30);
    const typical = page.getByRole('group', { name: 'How long you usually work in one go' });
    await typical.getByRole('button', { name: '90m', exact: true }).click();
    await until((s) => s.typicalSessionMins === 90);
    await typical.getByRole('button', { name: 'Auto', exact: true }).click();
    await until((s) => s.typicalSessionMins === null);
    await page.getByRole('group', { name: 'Break reminder' }).getByRole('button', { name: '45m', exact: true }).click();
    await until((s) => s.breakMinutes === 45);
    await page.getByRole('switch', { name: 'End sessions without asking' }).click();
    await until((s) => s.autoEndLearned === true);
    await page.getByRole('switch', { name: 'Quiet hours' }).click();
    await until((s) => s.quietHoursEnabled && s.quietStart === '20:00' && s.quietEnd === '08:00');
    await page.getByLabel('Quiet hours start').fill('21:30');
    await until((s) => s.quietHoursEnabled && s.quietStart === '21:30' && s.quietEnd === '08:00');

    const share = page.getByRole('switch', { name: 'Share anonymized site classifications to improve Zuvra' });
    await eventually(async () => (await share.getAttribute('aria-checked')) === 'false');
    await share.click();
    await eventually(async () => (await host.invoke('get_share_classifications')) === true);
    assert.equal(await share.getAttribute('aria-checked'), 'true');

    // The site input keeps the bare host of what was typed.
    // The work lists: the site input keeps the bare host of what was typed; a browser's name warns before it is added.
    await page.getByLabel('Work sites').fill('  HTTPS://www.Linear.app:443/team/issues?x=1 ');
    await page.getByLabel('Work sites').press('Enter');
    await eventually(async () => (await host.invoke('get_productivity_domains')).includes('linear.app'));
    await page.getByLabel('Work apps').fill('Firefox');
    await page.getByText('is a browser').waitFor();
    await page.getByLabel('Work apps').fill('Blender');
    await page.getByLabel('Work apps').press('Enter');
    await eventually(async () => (await host.invoke('get_productivity_apps')).includes('Blender'));
    assert.equal(await page.getByText('is a browser').count(), 0);
    await page.getByRole('button', { name: 'Remove linear.app' }).click();
    await eventually(async () => !(await host.invoke('get_productivity_domains')).includes('linear.app'));

    await button(page, '\u2190 Back').click();
    await pointAtPanel(page);
    await button(page, 'Done').click();
    await pointAtPanel(page);
    await button(page, 'Settings').waitFor();
  } finally {
    await close(p);
  }
});

test('off task in a session: the drift panel, then a temporary allow', async () => {
  const p = await open();
  const { host, page, until } = p;
  try {
    await page.locator('.pill').hover();
    await button(page, 'Start session now').click();
    await until((s) => s.state === 'active');
    await pointAtPanel(page);

    host.send('front Spotify');
    await eventually(async () => (await p.status()).onDistraction, { tries: 120, ms: 500 });
    await page.locator('.badge', { hasText: 'Off task?' }).waitFor();
    // The event turns the panel off task at once; the next poll names the application.
    await eventually(async () => /^(Off task\?|Heading back\?) \u00b7 Spotify$/.test(await page.locator('.drift .badge').textContent()));
    await page.getByText('Marked distraction by the built-in list').waitFor();
    await page.locator('.header-dot.dot-a, .header-dot.dot-r').waitFor();

    await button(page, 'Allow Spotify for\u2026').click();
    await button(page, '30 min').click();
    await button(page, 'Sure? 30 min').waitFor();
    await button(page, '15 min').click();
    const allowed = await until((s) => s.tempAllows.length === 1 && !s.onDistraction && s);
    assert.deepEqual([allowed.tempAllows[0].key, allowed.tempAllows[0].grantedMins], ['Spotify', 15]);
    await pointAtPanel(page);
    await page.getByText('Spotify allowed 15 min \u00b7 15 min left').waitFor();
    assert.equal(await page.locator('.drift').count(), 0);
  } finally {
    await close(p);
  }
});

test('the end-of-session question comes up for a drifting session and is answered from the panel', async () => {
  const p = await open(['long-session']);
  const { host, page, until } = p;
  try {
    await page.locator('.pill').hover();
    await button(page, '\u25b6 Resume now').click();
    await until((s) => s.state === 'active' && !s.paused && s.elapsedSecs >= 3000);
    await pointAtPanel(page);
    host.send('phone-drift');
    await until((s) => s.endPrompt);
    await page.getByRole('heading', { name: 'Are you done?' }).waitFor();
    assert.match(await page.locator('.modal-title').textContent(), /^You've been working for 50m \d+s\.$/);
    await button(page, 'Still working').click();
    await pointAtPanel(page);
    await until((s) => !s.endPrompt && s.state === 'active');
    await eventually(async () => (await page.getByRole('heading', { name: 'Are you done?' }).count()) === 0);
  } finally {
    await close(p);
  }
});

test('signing in from the panel, then the guided tour and the first-sign-in prompt', async () => {
  const p = await open(['signed-out', 'fresh']);
  const { host, page, until } = p;
  try {
    // Nobody signed in: the panel opens by itself on the sign-in panel.
    await page.getByRole('heading', { name: 'Sign in to Zuvra' }).waitFor();
    assert.equal(await page.locator('.panel-header').count(), 0);
    await button(page, 'Continue with Google').click();
    await until((s) => s.signedIn);

    // The tour runs once after the first sign-in, from the keyboard as well as its buttons.
    await page.getByText('1 of 3').waitFor();
    await page.getByRole('heading', { name: 'Your past sessions.' }).waitFor();
    await page.locator('.tour-spot').waitFor();
    await button(page, 'Next').click();
    await page.getByRole('heading', { name: 'Make it yours.' }).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('heading', { name: 'Power user tip.' }).waitFor();
    await page.getByText('Mock session \u2014 for the tour').waitFor();
    assert.equal(await page.getByTestId('timer').textContent(), '00:12:34');
    await button(page, "Got it, let's go").click();
    await eventually(async () => (await host.invoke('get_tour_seen')) === true);

    // Then the opt-ins: sharing ticked, product updates not.
    await page.getByRole('heading', { name: "You're in." }).waitFor();
    await page.getByLabel(/Help improve Zuvra by anonymously sharing/).check();
    await button(page, 'Continue').click();
    await until((s) => !s.marketingPromptUnshown);
    assert.equal(await host.invoke('get_share_classifications'), true);
    await pointAtPanel(page);
    await page.getByRole('tab', { name: 'History' }).waitFor();
  } finally {
    await close(p);
  }
});

test('a session ends with the sign-in it runs under, and the panel asks to sign in again', async () => {
  // The stored sign-in's refresh token is revoked; the program learns it once the session it starts is live.
  const p = await open(['refresh-refused-late']);
  const { host, page, until } = p;
  try {
    await host.invoke('start_session_now');
    await until((s) => s.state === 'active' && s.signedIn);
    const live = async () => JSON.parse(await host.ask('phone-row', 'phone-row: '));
    await eventually(async () => (await live())?.active === true, { tries: 100, ms: 200 });
    await host.ask('refuse-refresh', 'ok');

    // The refresh is refused: the session ends as a sign-out ends it, nothing runs on unseen.
    await until((s) => !s.signedIn && s.state !== 'active');
    await page.getByRole('heading', { name: 'Sign in to Zuvra' }).waitFor();
    await button(page, 'Continue with Google').waitFor();
    const sessions = JSON.parse(await host.ask('sessions', 'sessions: '));
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0][2], 'sign-out');
    assert.ok(sessions[0][1], 'the row has its end');
    // The phone's row ends too: the end went out with the tokens the session still had.
    await eventually(async () => (await live())?.active === false, { tries: 100, ms: 200 });
    const after = await p.status();
    assert.equal(after.paused, false);
    assert.notEqual(after.state, 'active');
  } finally {
    await close(p);
  }
});
