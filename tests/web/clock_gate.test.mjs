import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clockOnPoll,
  clockOnTick,
  clockShown,
  initialClock,
  initialStatus,
  panelSections,
  visiblePoll,
} from '../../web/src/popup/logic.js';

const status = (patch = {}) => ({ ...initialStatus(), ...patch });
const sections = (s, patch = {}) => ({
  ...panelSections({ status: s, tourRunning: false, autoEndAnswered: false, marketingAnswered: false, settingsOpen: false }),
  ...patch,
});

test('the local clock ticks only while a timer or countdown it moves is on screen', () => {
  const active = status({ state: 'active' });
  const arming = status({ state: 'arming', armingActive: true });
  const on = { visible: true, expanded: true, tab: 'now', tourMock: false };
  const cases = [
    ['expanded, session timer on the Now tab', { ...on, status: active }, true],
    ['the pill shows no timer', { ...on, expanded: false, status: active }, false],
    ['a hidden page', { ...on, visible: false, status: active }, false],
    ['the History tab', { ...on, tab: 'history', status: active }, false],
    ['settings open', { ...on, status: active, show: sections(active, { body: false }) }, false],
    ['paused: the timer stands still', { ...on, status: status({ state: 'active', paused: true }) }, false],
    ['on a break', { ...on, status: status({ state: 'break' }) }, true],
    ['the arming countdown running', { ...on, status: arming }, true],
    ['the countdown standing', { ...on, status: status({ state: 'arming', armingActive: false }) }, false],
    ['idle, nothing counts', { ...on, status: status({ state: 'idle' }) }, false],
    ['off duty hides the countdown', { ...on, status: status({ state: 'idle', armingActive: true, offDuty: true }) }, false],
    ['the tour mock shows no live timer', { ...on, tourMock: true, status: active }, false],
    ['the end prompt title counts', { ...on, tab: 'history', status: status({ state: 'active', endPrompt: true }) }, true],
    ['the break title counts', { ...on, status: status({ state: 'active', breakEnforced: true }) }, true],
  ];
  for (const [name, args, want] of cases) {
    const show = args.show ?? sections(args.status);
    assert.equal(clockShown({ ...args, show }), want, name);
  }
});

test('a clock that starts late catches up at its first tick and keeps the step rules', () => {
  // Polled while the clock stood: the shown value is stale until the first tick, which takes the reference.
  let c = clockOnPoll(initialClock(), status({ elapsedSecs: 100 }), 0);
  c = clockOnPoll(c, status({ elapsedSecs: 160 }), 60_000);
  assert.equal(c.shownElapsed, 0);
  c = clockOnTick(c, 60_400);
  assert.equal(c.shownElapsed, 160);
  // A late poll a second behind still does not move it back.
  c = clockOnTick(clockOnPoll(c, status({ elapsedSecs: 160 }), 61_500), 61_600);
  assert.equal(c.shownElapsed, 160);
});

// A document whose visibility a test sets, and timers a test moves.
function fakeDocument(state = 'visible') {
  const doc = new EventTarget();
  doc.visibilityState = state;
  doc.show = (s) => {
    doc.visibilityState = s;
    doc.dispatchEvent(new Event('visibilitychange'));
  };
  return doc;
}
function fakeTimers() {
  const t = { now: 0, next: 1, live: new Map() };
  t.setInterval = (fn, ms) => {
    const id = t.next++;
    t.live.set(id, { fn, ms, due: t.now + ms });
    return id;
  };
  t.clearInterval = (id) => t.live.delete(id);
  t.advance = (ms) => {
    const end = t.now + ms;
    for (;;) {
      const [id, next] = [...t.live].sort((a, b) => a[1].due - b[1].due)[0] ?? [];
      if (!next || next.due > end) break;
      t.now = next.due;
      next.due += next.ms;
      if (t.live.has(id)) next.fn();
    }
    t.now = end;
  };
  return t;
}

test('the poll stops while the page is hidden and asks at once when it shows again', () => {
  const doc = fakeDocument();
  const timers = fakeTimers();
  let polls = 0;
  const stop = visiblePoll(() => ++polls, 1000, doc, timers);
  assert.equal(polls, 1, 'asks at once');
  timers.advance(3000);
  assert.equal(polls, 4);
  doc.show('hidden');
  timers.advance(60_000);
  assert.equal(polls, 4, 'a hidden page asks nothing');
  assert.equal(timers.live.size, 0, 'and keeps no timer');
  doc.show('visible');
  assert.equal(polls, 5, 'shown again, it asks at once');
  doc.show('visible');
  assert.equal(polls, 5, 'a second visible change starts nothing twice');
  timers.advance(1000);
  assert.equal(polls, 6);
  stop();
  timers.advance(5000);
  assert.equal(polls, 6);
  assert.equal(timers.live.size, 0);
});

test('a page hidden from the start waits until it shows', () => {
  const doc = fakeDocument('hidden');
  const timers = fakeTimers();
  let polls = 0;
  visiblePoll(() => ++polls, 1000, doc, timers);
  timers.advance(5000);
  assert.equal(polls, 0);
  doc.show('visible');
  assert.equal(polls, 1);
});

test('with no interval the page asks once each time it shows and keeps no timer', () => {
  const doc = fakeDocument();
  const timers = fakeTimers();
  let polls = 0;
  const stop = visiblePoll(() => ++polls, 0, doc, timers);
  assert.equal(polls, 1, 'asks at once');
  timers.advance(60_000);
  assert.equal(polls, 1, 'and then waits to be told');
  assert.equal(timers.live.size, 0);
  doc.show('visible');
  assert.equal(polls, 1, 'a visible change while shown asks nothing');
  doc.show('hidden');
  doc.show('visible');
  assert.equal(polls, 2, 'shown again, it asks at once');
  stop();
  doc.show('hidden');
  doc.show('visible');
  assert.equal(polls, 2, 'stopped, it asks nothing');
});
