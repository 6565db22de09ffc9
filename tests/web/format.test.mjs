import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatClock,
  formatHistoryWhen,
  formatMinSec,
  formatMinutesSpan,
  formatSpan,
  isBrowserName,
  normalizeSiteInput,
  truncateLabel,
} from '../../web/src/format.js';

const table = (fn, cases) => {
  for (const [input, expected] of cases) assert.equal(fn(...[input].flat()), expected, `${fn.name}(${input})`);
};

test('clock, minutes-and-seconds and spans', () => {
  table(formatClock, [[0, '00:00:00'], [754, '00:12:34'], [86399, '23:59:59'], [360000, '100:00:00'], [-5, '00:00:00']]);
  table(formatMinSec, [[0, '0:00'], [65, '1:05'], [245, '4:05'], [300, '5:00'], [3600, '60:00']]);
  table(formatSpan, [[0, '0s'], [59, '59s'], [61, '1m 1s'], [3600, '1h 0m'], [3725, '1h 2m'], [90061, '25h 1m']]);
  table(formatMinutesSpan, [
    [0, '0 min'], [89, '1 min'], [90, '2 min'], [3540, '59 min'], [3570, '1h'], [5400, '1h 30m'], [7200, '2h'],
  ]);
});

test('truncateLabel counts characters, not bytes', () => {
  assert.equal(truncateLabel('Visual Studio Code', 22), 'Visual Studio Code');
  assert.equal(truncateLabel('abcdefghijklmnopqrstuvwxyz', 22), 'abcdefghijklmnopqrstuv\u2026');
  assert.equal(truncateLabel('a'.repeat(22), 22), 'a'.repeat(22));
  assert.equal(truncateLabel('\u{1F600}'.repeat(30), 24), '\u{1F600}'.repeat(24) + '\u2026');
  assert.equal(truncateLabel('', 24), '');
});

test('formatHistoryWhen shows local month, day and time; other text as it is', () => {
  // TZ is set to America/New_York by the test's registration.
  const when = (t) => formatHistoryWhen(t, 'en-US').replace(/\u202f/g, ' ');
  assert.equal(when('2024-12-14T18:05:00-05:00'), 'Dec 14 \u00b7 6:05 PM');
  assert.equal(when('2024-12-14T23:05:09Z'), 'Dec 14 \u00b7 6:05 PM');
  assert.equal(when('2024-07-01T00:00:00+02:00'), 'Jun 30 \u00b7 6:00 PM');
  for (const text of ['yesterday', 'Dec 14', '2024-12-14', '']) assert.equal(formatHistoryWhen(text), text);
});

test('isBrowserName', () => {
  for (const name of ['Google Chrome', 'Safari', 'Firefox', 'Microsoft Edge', 'Arc', 'Zen', 'Zen Browser',
    'Brave Browser', 'Vivaldi', 'Opera', 'Chromium', 'Some Browser']) {
    assert.equal(isBrowserName(name), true, name);
  }
  // a substring test: "arc" hides in other names too
  assert.equal(isBrowserName('Archive Utility'), true);
  for (const name of ['Slack', 'Xcode', 'Terminal', '', undefined]) assert.equal(isBrowserName(name), false, name);
});

test('normalizeSiteInput', () => {
  table(normalizeSiteInput, [
    ['  HTTPS://www.GitHub.com:443/org/repo?tab=1  ', 'github.com'],
    ['http://docs.example.com/a', 'docs.example.com'],
    ['www.www.example.com', 'www.example.com'],
    ['example.com/www.x', 'example.com'],
    ['notwww.example.com', 'notwww.example.com'],
    ['ftp://files.example.com/x', 'files.example.com'],
    ['HTTP://WWW.Example.com#top', 'example.com'],
    ['www.example.com?ref=mail', 'example.com'],
    ['example.com:8080?x=1', 'example.com'],
    ['mailto:me@example.com', 'mailto'],
    ['localhost:3000', 'localhost'],
    ['', ''],
  ]);
});
