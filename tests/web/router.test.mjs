import { test } from 'node:test';
import assert from 'node:assert/strict';
import { markDocument, pickView } from '../../web/src/router.js';
import { parseEventStream } from '../../web/src/backend.js';

test('the mode parameter picks the view, exactly', () => {
  const cases = [
    ['onboarding', 'onboarding'],
    ['break-overlay', 'break-overlay'],
    ['toast', 'toast'],
    ['menubar-highlight', 'menubar-highlight'],
    ['tour', 'popup'],
    ['Toast', 'popup'],
    ['toast ', 'popup'],
    ['', 'popup'],
    [null, 'popup'],
    [undefined, 'popup'],
    ['constructor', 'popup'],
    ['__proto__', 'popup'],
  ];
  for (const [mode, view] of cases) assert.equal(pickView(mode), view, String(mode));
});

function fakeDocument() {
  const classes = () => {
    const set = new Set();
    return { add: (c) => set.add(c), has: (c) => set.has(c), list: () => [...set] };
  };
  return { documentElement: { classList: classes() }, body: { classList: classes() } };
}

test('the Windows marker and the highlight page classes', () => {
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)';
  const win = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const cases = [
    [mac, 'popup', [], []],
    [win, 'popup', ['win'], []],
    [mac.replace('Macintosh', 'windows'), 'popup', [], []],
    [mac, 'menubar-highlight', ['mb-highlight'], ['mb-highlight']],
    [win, 'toast', ['win'], []],
  ];
  for (const [ua, view, html, body] of cases) {
    const doc = fakeDocument();
    markDocument(doc, ua, view);
    assert.deepEqual(doc.documentElement.classList.list(), html, `${view} ${ua}`);
    assert.deepEqual(doc.body.classList.list(), body, `${view} ${ua}`);
  }
});

test('event stream text splits into whole messages', () => {
  const text =
    ': connected\n\n' +
    'data: {"event":"expand","payload":null}\n\n' +
    ': ping\n\n' +
    'data: {"event":"anchor-changed","payload":false}\n\n' +
    'data: not json\n\n' +
    'data: {"event":"fg-changed","payload":{"app":"Sa';
  const { events, rest } = parseEventStream(text);
  assert.deepEqual(events, [
    { event: 'expand', payload: null },
    { event: 'anchor-changed', payload: false },
  ]);
  assert.equal(rest, 'data: {"event":"fg-changed","payload":{"app":"Sa');
  const next = parseEventStream(rest + 'fari"}}\n\ndata: {"event":"cursor-in"');
  assert.deepEqual(next.events, [{ event: 'fg-changed', payload: { app: 'Safari' } }]);
  assert.equal(next.rest, 'data: {"event":"cursor-in"');
});
