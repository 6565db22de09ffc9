import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const css = readFileSync(new URL('../../web/src/base.css', import.meta.url), 'utf8');

// The custom properties a block of the style sheet sets, by name.
function tokens(block) {
  return Object.fromEntries([...block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

test('reduced motion zeroes every motion duration and turns animation and transition off', () => {
  const root = tokens(css.slice(css.indexOf(':root {'), css.indexOf('}', css.indexOf(':root {'))));
  const start = css.indexOf('@media (prefers-reduced-motion: reduce)');
  assert.ok(start >= 0);
  const reduced = css.slice(start, css.indexOf('\n}\n', start));
  const durations = Object.keys(root).filter((k) => k.startsWith('--dur-'));
  assert.ok(durations.length >= 5, durations.join());
  const zeroed = tokens(reduced);
  for (const d of durations) assert.equal(zeroed[d], '0s', d);
  assert.match(reduced, /animation:\s*none\s*!important/);
  assert.match(reduced, /transition:\s*none\s*!important/);
});
