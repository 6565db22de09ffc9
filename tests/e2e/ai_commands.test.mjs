// The AI settings and cache commands through the real bridge, as the settings panel calls them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, eventually } from './support/host.mjs';

let host;

before(async () => {
  host = await startHost();
});

after(async () => {
  assert.equal(await host?.stop(), 0);
});

test('the cache is listed, counted and cleared', async () => {
  assert.deepEqual(await host.invoke('get_ai_cache'), []);
  assert.equal(await host.invoke('get_ai_stats'), 0);
  await host.invoke('e2e_seed_ai_cache', { domain: 'shop.tld', label: 'distraction' });
  await host.invoke('e2e_seed_ai_cache', { domain: 'app:calculator', label: 'work' });

  const rows = await host.invoke('get_ai_cache');
  assert.equal(rows.length, 2);
  const byKey = Object.fromEntries(rows.map((r) => [r.domain, r]));
  assert.deepEqual(byKey['shop.tld'], {
    domain: 'shop.tld', tier: 'distraction', source: 'ai', promptVersion: 4, ageDays: 0,
  });
  assert.deepEqual(Object.keys(byKey['app:calculator']), ['domain', 'tier', 'source', 'promptVersion', 'ageDays']);
  assert.equal(await host.invoke('get_ai_stats'), 2);

  assert.equal(await host.invoke('clear_ai_cache'), null);
  assert.equal(await host.invoke('get_ai_stats'), 0);
  assert.deepEqual(await host.invoke('get_ai_cache'), []);
});

test('the switches are stored, and the sharing choice reaches the backend once signed in', async () => {
  assert.equal(await host.invoke('e2e_setting', { key: 'ai_classification' }), null);
  assert.equal(await host.invoke('set_ai_classification', { enabled: false }), null);
  assert.equal(await host.invoke('e2e_setting', { key: 'ai_classification' }), 'false');
  assert.equal(await host.invoke('set_ai_override_builtin', { enabled: true }), null);
  assert.equal(await host.invoke('e2e_setting', { key: 'ai_override_builtin' }), 'true');

  // Signed out the choice stays local.
  assert.equal(await host.invoke('get_share_classifications'), false);
  assert.equal(await host.invoke('set_share_classifications', { enabled: true }), null);
  assert.equal(await host.invoke('get_share_classifications'), true);
  assert.equal(await host.invoke('e2e_setting', { key: 'share_classifications' }), 'true');
  assert.equal(await host.invoke('e2e_backend_share'), null);

  await host.invoke('e2e_sign_in');
  assert.equal(await host.invoke('set_share_classifications', { enabled: false }), null);
  assert.equal(await host.invoke('e2e_setting', { key: 'share_classifications' }), 'false');
  await eventually(async () => (await host.invoke('e2e_backend_share')) === false);

  await assert.rejects(host.invoke('set_ai_classification', {}), /enabled/);
  await assert.rejects(host.invoke('set_share_classifications', { enabled: 'yes' }), /enabled/);
});
