import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  allowBadge,
  autoEndOfferText,
  cacheSourceText,
  classifiedCountText,
  clockOnPoll,
  clockOnTick,
  heightChanged,
  historyVerdict,
  initialClock,
  initialStatus,
  isSticky,
  justThisPageArgs,
  markAsWorkArgs,
  minutesLeft,
  panelSections,
  panelSize,
  pillLabel,
  pollOwnsOffTask,
  presetCommand,
  presetLabel,
  progressStep,
  reclassifyArgs,
  snoozeButton,
  snoozeClick,
  statusDotLetter,
  switchCountText,
  tourCardPlacement,
  tourSteps,
  shortcutTexts,
  addEntry,
  browserWarning,
  gamingFlagText,
} from '../../web/src/popup/logic.js';

const status = (patch = {}) => ({ ...initialStatus(), ...patch });
const noFg = { name: '', title: '', domain: '' };

test('the local clock runs between polls without stepping back by one second', () => {
  let c = clockOnPoll(initialClock(), status({ elapsedSecs: 100 }), 0);
  c = clockOnTick(c, 2300);
  assert.equal(c.shownElapsed, 102);
  // A poll that answers a second behind the clock does not move the timer back...
  c = clockOnPoll(c, status({ elapsedSecs: 101 }), 2400);
  c = clockOnTick(c, 2500);
  assert.equal(c.shownElapsed, 102);
  c = clockOnTick(c, 3400);
  assert.equal(c.shownElapsed, 102);
  c = clockOnTick(c, 4400);
  assert.equal(c.shownElapsed, 103);
  // ...and a new session (more than 5 below the last answer) resets it at once.
  c = clockOnPoll(c, status({ elapsedSecs: 3 }), 5000);
  assert.equal(c.shownElapsed, 3);
  // Two or more behind is followed.
  c = clockOnTick(clockOnPoll(initialClock(), status({ elapsedSecs: 50 }), 0), 0);
  assert.equal(clockOnTick({ ...c, shownElapsed: 60 }, 0).shownElapsed, 50);
});

test('while paused the timer shows exactly the polled value', () => {
  let c = clockOnPoll(initialClock(), status({ elapsedSecs: 300, paused: true }), 0);
  assert.equal(c.shownElapsed, 300);
  c = clockOnTick(c, 5000);
  assert.equal(c.shownElapsed, 300);
});

test('the arming countdown counts down and never steps up by one', () => {
  let c = clockOnPoll(initialClock(), status({ armingRemainingSecs: 120, armingActive: true }), 0);
  c = clockOnTick(c, 0);
  assert.equal(c.shownArming, 120);
  c = clockOnTick(c, 3000);
  assert.equal(c.shownArming, 117);
  c = clockOnPoll(c, status({ armingRemainingSecs: 118, armingActive: true }), 3100);
  c = clockOnTick(c, 3200);
  assert.equal(c.shownArming, 117);
  c = clockOnPoll(c, status({ armingRemainingSecs: 300, armingActive: false }), 4000);
  assert.equal(c.shownArming, 300);
  assert.equal(clockOnTick(c, 9000).shownArming, 300);
});

test('a distraction event holds for 1.5 s against the poll', () => {
  assert.equal(pollOwnsOffTask(10_000, 11_000), false);
  assert.equal(pollOwnsOffTask(10_000, 11_500), false);
  assert.equal(pollOwnsOffTask(10_000, 11_501), true);
});

test('the status dot', () => {
  const cases = [
    [{ state: 'active', offTask: true, escalation: 'strong' }, 'r'],
    [{ state: 'active', offTask: true, escalation: 'soft' }, 'a'],
    [{ state: 'break', offTask: false }, 'a'],
    [{ state: 'active', offTask: false, dotFromEvent: '' }, ''],
    [{ state: 'active', offTask: false, dotFromEvent: 'p' }, 'p'],
    [{ state: 'idle', offTask: false, dotFromEvent: 'off' }, 'off'],
    [{ state: 'active', offTask: false }, 'g'],
    [{ state: 'idle', offTask: false }, ''],
  ];
  for (const [input, letter] of cases) assert.equal(statusDotLetter(input), letter, JSON.stringify(input));
});

test('the pill label', () => {
  const cases = [
    [status(), noFg, 'Watching\u2026'],
    [status({ state: 'arming', currentApp: 'Code' }), noFg, 'Code'],
    [status({ state: 'active' }), noFg, 'Focus session'],
    [status({ state: 'active', currentApp: 'Google Chrome', currentDomain: 'github.com' }), noFg, 'github.com'],
    [status({ state: 'active' }), { name: 'Firefox', title: '', domain: '' }, 'Firefox'],
    [status({ state: 'break', currentPage: 'Notes', currentApp: 'Obsidian' }), noFg, 'Notes'],
    [status({ state: 'ended', summary: { durationSecs: 3725, topApps: [], unknownSites: 0 } }), noFg, '1h 2m \u00b7 done'],
    [status({ state: 'ended' }), noFg, 'Session ended'],
    [status({ state: 'weird', currentApp: 'Code' }), noFg, ''],
  ];
  for (const [s, fg, label] of cases) assert.equal(pillLabel(s, fg), label);
});

test('stickiness and the sections of the panel', () => {
  const base = { marketingAnswered: false, tourRunning: false };
  assert.equal(isSticky({ ...base, status: status() }), false);
  for (const patch of [{ onBreak: true }, { breakEnforced: true }, { signedIn: false }, { marketingPromptUnshown: true }]) {
    assert.equal(isSticky({ ...base, status: status(patch) }), true, JSON.stringify(patch));
  }
  assert.equal(isSticky({ ...base, status: status({ marketingPromptUnshown: true }), marketingAnswered: true }), false);
  assert.equal(isSticky({ ...base, status: status(), tourRunning: true }), true);

  const sections = (patch, extra = {}) =>
    panelSections({ status: status(patch), tourRunning: false, autoEndAnswered: false, marketingAnswered: false, settingsOpen: false, ...extra });
  // The break reminder hides the header, body, footer and the other questions; the opt-in prompt may still show.
  const enforced = sections({ breakEnforced: true, endPrompt: true, autoEndOffer: true, marketingPromptUnshown: true });
  assert.deepEqual(
    [enforced.breakReminder, enforced.endPrompt, enforced.autoEndOffer, enforced.marketing, enforced.header, enforced.body, enforced.footer],
    [true, false, false, true, false, false, false],
  );
  const offer = sections({ autoEndOffer: true });
  assert.equal(offer.autoEndOffer, true);
  assert.equal(sections({ autoEndOffer: true }, { autoEndAnswered: true }).autoEndOffer, false);
  assert.equal(sections({ autoEndOffer: true, endPrompt: true }).autoEndOffer, false);
  assert.equal(sections({ autoEndOffer: true, marketingPromptUnshown: true }).autoEndOffer, false);
  const due = sections({ marketingPromptUnshown: true });
  assert.deepEqual([due.marketing, due.header, due.body, due.footer], [true, false, true, true]);
  const out = sections({ signedIn: false, marketingPromptUnshown: true });
  assert.deepEqual([out.signIn, out.marketing, out.header, out.body, out.footer], [true, false, false, false, false]);
  assert.equal(sections({}, { settingsOpen: true }).body, false);
});

test('window sizes', () => {
  assert.deepEqual(panelSize({ expanded: false, tourRunning: false, contentHeight: 0, win: false }), { width: 160, height: 28 });
  assert.deepEqual(panelSize({ expanded: false, tourRunning: false, contentHeight: 0, win: true }), { width: 160, height: 32 });
  assert.deepEqual(panelSize({ expanded: true, tourRunning: false, contentHeight: 401.2, win: false }), { width: 332, height: 402 });
  assert.deepEqual(panelSize({ expanded: true, tourRunning: false, contentHeight: 400, win: true }), { width: 332, height: 404 });
  assert.deepEqual(panelSize({ expanded: false, tourRunning: true, contentHeight: 0, win: false }), { width: 360, height: 560 });
  assert.equal(heightChanged(400, 402), false);
  assert.equal(heightChanged(400, 398), false);
  assert.equal(heightChanged(400, 403), true);
});

test('Now tab texts', () => {
  for (const [secs, mins] of [[30, 1], [60, 1], [61, 2], [0, 1], [59, 1], [-3, 1]]) assert.equal(minutesLeft(secs), mins);
  assert.deepEqual([0, 1, 2].map(switchCountText), ['0 off-task switches', '1 off-task switch', '2 off-task switches']);
  assert.equal(
    allowBadge({ key: 'a-very-long-site-name.example.com', grantedMins: 15, remainingSecs: 0 }),
    'a-very-long-site-name.ex\u2026 allowed 15 min \u00b7 1 min left',
  );
});

test('reclassification arguments', () => {
  const cases = [
    [['github.com', true], { kind: 'site', value: 'github.com', verdict: 'work', scope: 'site' }],
    [['Slack', false], { kind: 'app', value: 'Slack', verdict: 'distraction', scope: 'site' }],
    [['localhost', true], { kind: 'app', value: 'localhost', verdict: 'work', scope: 'site' }],
    [['Project v1.2 notes', true], { kind: 'app', value: 'Project v1.2 notes', verdict: 'work', scope: 'site' }],
  ];
  for (const [args, expected] of cases) assert.deepEqual(reclassifyArgs(...args), expected);
  assert.deepEqual(justThisPageArgs('youtube.com', 'watch/abc'), {
    kind: 'site', value: 'youtube.com/watch/abc', verdict: 'work', scope: 'page',
  });
  assert.equal(justThisPageArgs('', 'watch/abc'), null);
  assert.deepEqual(markAsWorkArgs({ domain: '', distractionApp: 'Steam', fgName: 'X', currentApp: 'Y' }), {
    kind: 'app', value: 'Steam', verdict: 'work', scope: 'site',
  });
  assert.equal(markAsWorkArgs({ domain: '', distractionApp: '', fgName: '', currentApp: '' }), null);
  assert.equal(markAsWorkArgs({ domain: 'reddit.com', distractionApp: 'Firefox' }).value, 'reddit.com');
});

test('the break reminder snooze ladder', () => {
  assert.deepEqual(snoozeClick(0, false, false), { send: true, armed: false, ticked: false });
  let s = snoozeClick(1, false, false);
  assert.deepEqual(s, { send: false, armed: true, ticked: false });
  assert.equal(snoozeButton(1, s.armed, false).label, 'Click again to confirm');
  assert.deepEqual(snoozeClick(1, true, false), { send: true, armed: false, ticked: false });
  assert.equal(snoozeButton(2, false, false).disabled, true);
  assert.equal(snoozeButton(2, false, true).disabled, false);
  assert.deepEqual(snoozeClick(2, false, false), { send: false, armed: false, ticked: false });
  assert.deepEqual(snoozeClick(3, false, true), { send: true, armed: false, ticked: false });
  assert.deepEqual([0, 1, 2, 5].map((n) => snoozeButton(n, false, false).size), ['full', 'small', 'half', 'half']);
  assert.equal(snoozeButton(0, true, false).label, 'Snooze for 5 minutes');
});

test('prompt and history texts', () => {
  assert.match(autoEndOfferText(90), /^You usually work about 1h 30m, and the last few times/);
  assert.match(autoEndOfferText(45), /about 45 min,/);
  assert.match(autoEndOfferText(null), /^The last few times Zuvra asked if you were done, you were\. It can end/);
  assert.deepEqual([0, 1, 3, 4].map(historyVerdict), ['Clean session', 'Some switching', 'Some switching', 'Lots of switching']);
  assert.deepEqual([0, 2].map(gamingFlagText), ['None', 'Level 2']);
});

test('the tour card stands beside its target and inside the window', () => {
  const below = tourCardPlacement({ left: 100, top: 10, width: 60, height: 20, bottom: 30 }, 150, 360, 560);
  assert.deepEqual(below, { left: 8, top: 42, arrow: 'up' });
  const above = tourCardPlacement({ left: 150, top: 500, width: 60, height: 20, bottom: 520 }, 150, 360, 560);
  assert.deepEqual(above, { left: 35, top: 338, arrow: 'down' });
  const tall = tourCardPlacement({ left: 300, top: 100, width: 40, height: 20, bottom: 120 }, 500, 360, 560);
  assert.deepEqual(tall, { left: 62, top: 8, arrow: 'down' });
  assert.equal(tourCardPlacement({ left: 0, top: 10, width: 20, height: 20, bottom: 30 }, 0, 360, 560).top, 42);
  assert.deepEqual(tourCardPlacement(null, 0, 360, 560), { left: 35, top: 190, arrow: null });
  assert.equal(tourSteps(false).length, 3);
  assert.deepEqual(tourSteps(true).map((s) => s.target), ['history', 'settings']);
});

test('on Linux the tour and the shortcuts name the tray icon, Alt and Ctrl', () => {
  const [mac, linux] = [tourSteps(false, false), tourSteps(false, true)];
  assert.equal(linux.length, 3);
  assert.deepEqual(linux.slice(0, 2), mac.slice(0, 2));
  assert.match(mac[2].body, /menu-bar icon.*\u2325 Option \+ click.*\u2303 Control \+ click/);
  assert.equal(
    linux[2].body,
    'Click the tray icon with a modifier held: Alt + click to pause, Ctrl + click to start or end a session. These work anytime.',
  );
  assert.equal(tourSteps(true, true).length, 2);
  assert.deepEqual(shortcutTexts(true), {
    note: 'Click the tray icon with a modifier key held.',
    option: 'Alt + click',
    control: 'Ctrl + click',
  });
  assert.equal(shortcutTexts(false).option, '\u2325 Option + click');
});

test('download progress', () => {
  let p = { total: 0, received: 0, percent: 0 };
  p = progressStep(p, { event: 'Started', data: {} });
  p = progressStep(p, { event: 'Progress', data: { chunkLength: 500 } });
  assert.equal(p.percent, 0);
  assert.equal(progressStep(p, { event: 'Finished' }).percent, 100);
  p = progressStep({ total: 0, received: 0, percent: 0 }, { event: 'Started', data: { contentLength: 1000 } });
  p = progressStep(p, { event: 'Progress', data: { chunkLength: 333 } });
  assert.equal(p.percent, 33);
  p = progressStep(p, { event: 'Progress', data: { chunkLength: 1000 } });
  assert.equal(p.percent, 100);
});

test('settings presets and texts', () => {
  const s = status();
  assert.equal(presetLabel('ask', 0, s), 'Auto (45m)');
  assert.equal(presetLabel('stop', 0, s), 'Auto (90m)');
  assert.deepEqual(['break', 'typical', 'ask'].map((id) => presetLabel(id, 0, s)), ['Off', 'Auto', 'Auto (45m)']);
  assert.equal(presetLabel('break', 45, s), '45m');
  assert.deepEqual(presetCommand('typical', 0), ['set_typical_session_mins', { mins: null }]);
  assert.deepEqual(presetCommand('typical', 90), ['set_typical_session_mins', { mins: 90 }]);
  assert.deepEqual(presetCommand('stop', 120), ['set_end_override', { which: 'stop', minutes: 120 }]);
  assert.deepEqual(presetCommand('break', 0), ['set_break_minutes', { minutes: 0 }]);
  assert.deepEqual([0, 1, 2].map(classifiedCountText), ['0 sites classified', '1 site classified', '2 sites classified']);
  assert.deepEqual([cacheSourceText('ai', 0), cacheSourceText('user', 3)], ['AI \u00b7 today', 'user \u00b7 3d ago']);
  assert.equal(browserWarning('  Safari '), 'Safari');
  assert.equal(browserWarning('Slack'), '');
  assert.deepEqual(addEntry(['a'], 'b'), ['a', 'b']);
  assert.equal(addEntry(['a'], 'a'), null);
  assert.equal(addEntry(['a'], ''), null);
});
