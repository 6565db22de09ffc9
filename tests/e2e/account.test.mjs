// The account commands a page uses, through the real web bridge, against a fake backend inside the test host.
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

const signedOut = { signedIn: false, email: null, aiClassification: true, aiOverrideBuiltin: false };

test('sign-out, the account record and the marketing opt-in', async () => {
  assert.deepEqual(await host.invoke('get_account'), signedOut);
  assert.equal(await host.invoke('get_marketing_opt_in'), false);

  await host.invoke('e2e_sign_in');
  assert.deepEqual(await host.invoke('get_account'), { ...signedOut, signedIn: true, email: 'user@example.com' });
  await host.invoke('e2e_set_backend_opt_in', { optIn: true });
  assert.equal(await host.invoke('get_marketing_opt_in'), true);

  // The first-sign-in prompt's answer and a later change in the settings reach the backend on their own threads.
  assert.equal(await host.invoke('record_marketing_opt_in', { optIn: false }), null);
  assert.equal(await host.invoke('set_marketing_opt_in', { optIn: true }), null);
  const calls = await eventually(async () => {
    const r = await host.invoke('e2e_requests', { method: 'POST', prefix: '/rest/v1/rpc/' });
    return r.length === 2 && r;
  });
  calls.sort((a, b) => a.path.localeCompare(b.path));
  assert.deepEqual(
    calls.map((r) => [r.path, r.body]),
    [
      ['/rest/v1/rpc/record_marketing_opt_in', '{"p_opt_in":false}'],
      ['/rest/v1/rpc/set_marketing_opt_in', '{"p_opt_in":true}'],
    ],
  );
  assert.ok(calls.every((r) => r.authorization.startsWith('Bearer ')));
  await assert.rejects(host.invoke('set_marketing_opt_in', {}), /missing required key optIn/);

  assert.equal(await host.invoke('e2e_setting', { key: 'marketing_prompt_shown' }), null);
  assert.equal(await host.invoke('ack_marketing_prompt'), null);
  assert.equal(await host.invoke('e2e_setting', { key: 'marketing_prompt_shown' }), '1');

  // Signing out ends the running session, forgets the stored session, and the account reads signed out.
  await host.invoke('e2e_start_session');
  assert.equal(await host.invoke('sign_out'), null);
  assert.deepEqual(await host.invoke('e2e_ended_by'), ['sign-out']);
  assert.deepEqual(await host.invoke('get_account'), signedOut);
  assert.equal(await host.invoke('e2e_stored_session'), false);
  assert.equal(await host.invoke('get_marketing_opt_in'), false);
  assert.equal(await host.invoke('sign_out'), null);
  assert.deepEqual(await host.invoke('e2e_ended_by'), ['sign-out']);
});
