// The page's client inside the desktop shell's web view: commands and events go through the WebKit message
// handler, never over HTTP.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const sent = [];
globalThis.fetch = () => {
  throw new Error('no HTTP inside the desktop shell');
};
const page = new EventTarget();
globalThis.addEventListener = page.addEventListener.bind(page);
globalThis.webkit = {
  messageHandlers: {
    zuvra: {
      async postMessage(m) {
        sent.push(m);
        if (m.listen) return JSON.stringify({ ok: true, value: [{ event: 'expand', payload: null }] });
        if (m.cmd === 'get_status') return JSON.stringify({ ok: true, value: { state: 'idle' } });
        return JSON.stringify({ ok: false, error: `command ${m.cmd} not found` });
      },
    },
  },
};
const { invoke, listen } = await import('../../web/src/backend.js');

test('commands travel as messages with the token and their arguments', async () => {
  assert.deepEqual(await invoke('get_status'), { state: 'idle' });
  assert.deepEqual(sent.at(-1), { token: '', cmd: 'get_status', args: {} });
  await assert.rejects(invoke('nope', { a: 1 }), (e) => e === 'command nope not found');
  assert.deepEqual(sent.at(-1).args, { a: 1 });
});

test('a listening page hears the kept events first, then what is pushed', async () => {
  const heard = [];
  await listen('expand', () => heard.push('expand'));
  await listen('fg-changed', (p) => heard.push(p.app));
  assert.equal(sent.filter((m) => m.listen).length, 1, 'one listen for every subscription');
  assert.deepEqual(heard, ['expand']);
  const push = (text) => page.dispatchEvent(Object.assign(new Event('zuvra-event'), { detail: text }));
  push(JSON.stringify({ event: 'fg-changed', payload: { app: 'Editor' } }));
  push('not json');
  push(JSON.stringify({ event: 'other', payload: 1 }));
  assert.deepEqual(heard, ['expand', 'Editor']);
});
