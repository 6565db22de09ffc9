// The popup's allow and snooze through the real bridge change what the next detection passes do.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './support/host.mjs';

let host;

before(async () => {
  host = await startHost();
  assert.equal(await host.invoke('e2e_start_session'), true);
});

after(async () => {
  assert.equal(await host?.stop(), 0);
});

const state = () => host.invoke('e2e_distraction');
const passes = (count, secs = 1) => host.invoke('e2e_passes', { count, secs });

test('a snooze moves the close five minutes later', async () => {
  await host.invoke('e2e_front', { app: 'Spotify' });
  await passes(1);
  assert.equal((await state()).candidate, true);
  await passes(25);
  assert.equal((await state()).open, true);

  assert.equal(await host.invoke('snooze_distraction'), null);
  await passes(84, 5);  // 420 seconds into the distraction: the close, without the snooze
  let s = await state();
  assert.equal(s.secs, 420);
  assert.deepEqual([s.snoozed, s.stage], [true, 2]);
  await passes(59, 5);
  s = await state();
  assert.deepEqual([s.open, s.secs, s.stage], [true, 715, 2]);
  await passes(1, 5);  // 720 seconds: the auto-close of the fifth pass closes it
  s = await state();
  assert.deepEqual([s.open, s.secs], [false, 0]);
});

test('an allow holds what is in front for exactly its minutes', async () => {
  assert.equal(await host.invoke('temp_allow', { minutes: 15 }), null);
  let s = await state();
  assert.deepEqual([s.open, s.candidate, s.allowed], [false, false, ['Spotify']]);

  await passes(899);
  s = await state();
  assert.deepEqual([s.open, s.candidate, s.allowed], [false, false, ['Spotify']]);
  await passes(1);  // 15 minutes after the grant: the allow is over
  s = await state();
  assert.deepEqual([s.candidate, s.allowed], [true, []]);

  // Once per session: a second allow is refused and the next passes go on as before.
  await host.invoke('temp_allow', { minutes: 30 });
  await passes(25);
  assert.equal((await state()).open, true);
  await assert.rejects(host.invoke('temp_allow', {}), /minutes/);
});
