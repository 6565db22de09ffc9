// The pages' one way to the back end: commands, events, the window and the application services. Nothing else in
// the page knows how they travel: in the desktop shell's own web views, as messages to the program inside the
// process (a WebKit message handler with a reply; events arrive as a DOM event), else over HTTP to the program's
// bridge on 127.0.0.1. Either way with this window's token.

const TOKEN = new URLSearchParams(globalThis.location?.search ?? '').get('token') ?? '';
const RETRY_MS = 1000;
const PUSHED = 'zuvra-event';

// The desktop shell's channel, when this page runs in one of its views.
function channel() {
  return globalThis.webkit?.messageHandlers?.zuvra ?? null;
}

// One message to the program through the channel: its answer {ok, value | error}.
async function send(message) {
  let text;
  try {
    text = await channel().postMessage({ token: TOKEN, ...message });
  } catch (e) {
    throw String(e?.message ?? e);
  }
  try {
    return JSON.parse(text);
  } catch {
    throw 'the program answered nothing';
  }
}

function headers() {
  return { 'Content-Type': 'application/json', 'X-Zuvra-Token': TOKEN };
}

// Calls a command with its argument object (camelCase keys). Resolves with the command's JSON result; rejects with
// the back end's error text.
export async function invoke(cmd, args = {}) {
  if (channel()) {
    const body = await send({ cmd, args });
    if (body.ok) return body.value;
    throw body.error;
  }
  let res;
  try {
    res = await fetch('/ipc/invoke', {
      method: 'POST',
      headers: headers(),
      body: JSON.stringify({ cmd, args }),
      cache: 'no-store',
    });
  } catch (e) {
    throw String(e?.message ?? e);
  }
  let body;
  try {
    body = await res.json();
  } catch {
    throw `the program answered ${res.status}`;
  }
  if (body.ok) return body.value;
  throw body.error;
}

// The same call with its result and any failure ignored; returns at once.
export function invokeQuiet(cmd, args = {}) {
  invoke(cmd, args).catch(() => {});
}

// Splits received stream text into whole messages: returns the events ({event, payload}) and the unfinished rest.
export function parseEventStream(text) {
  const events = [];
  const blocks = text.split('\n\n');
  const rest = blocks.pop();
  for (const block of blocks) {
    const data = block
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5))
      .join('\n');
    if (!data) continue;
    try {
      const msg = JSON.parse(data);
      if (msg && typeof msg.event === 'string') events.push({ event: msg.event, payload: msg.payload });
    } catch {
      // a broken message is skipped
    }
  }
  return { events, rest };
}

const listeners = new Map(); // event name -> Set of handlers
let connected = null; // promise: the event stream is open

function deliver({ event, payload }) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const h of [...handlers]) {
    try {
      h(payload === null ? undefined : payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// Events through the channel: pushed into the page once it said it listens; the first ones come with the answer.
let hearing = false;
async function openChannel() {
  if (!hearing) {
    hearing = true;
    globalThis.addEventListener(PUSHED, (e) => {
      try {
        const msg = JSON.parse(e.detail);
        if (msg && typeof msg.event === 'string') deliver(msg);
      } catch {
        // a broken message is skipped
      }
    });
  }
  const body = await send({ listen: true });
  if (!body.ok) throw new Error(body.error);
  for (const msg of body.value ?? []) if (msg && typeof msg.event === 'string') deliver(msg);
}

function openStream() {
  return new Promise((resolve, reject) => {
    let opened = false;
    const run = async () => {
      try {
        const res = await fetch('/ipc/events', { headers: { 'X-Zuvra-Token': TOKEN }, cache: 'no-store' });
        if (!res.ok || !res.body) {
          if (!opened) {
            reject(new Error(`event stream refused (${res.status})`));
            return;
          }
          throw new Error(`event stream refused (${res.status})`);
        }
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          if (!opened && buffer.includes('\n\n')) {
            opened = true;
            resolve();
          }
          const { events, rest } = parseEventStream(buffer);
          buffer = rest;
          events.forEach(deliver);
        }
      } catch (e) {
        if (!opened) {
          reject(e);
          return;
        }
      }
      setTimeout(run, RETRY_MS); // the program went away or cut the stream: reconnect
    };
    run();
  });
}

// Subscribes to a named event; resolves to the unsubscribe function once the stream is open. The handler gets the
// event's payload (nothing for events without one). Rejects when this window may not listen.
export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  const unlisten = () => listeners.get(event)?.delete(handler);
  if (!connected) connected = channel() ? openChannel() : openStream();
  try {
    await connected;
  } catch (e) {
    connected = null;
    unlisten();
    throw e;
  }
  return unlisten;
}

// The current window.
export function startDragging() {
  return invoke('shell:start_dragging');
}

export function closeWindow() {
  return invoke('shell:close_window');
}

// Spread onto an element to let the user drag the window by it: <div {...dragRegion}>.
export const dragRegion = { 'data-drag-region': '' };

// Left-button presses on a drag region (the element itself, not its children) start a window drag.
export function installDragRegions(doc) {
  doc.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target?.hasAttribute?.('data-drag-region')) startDragging().catch(() => {});
  });
}

// The application services: the updater, restart and the version text.
function progressEvent(p) {
  if (p.event === 'Started') return { event: 'Started', data: { contentLength: p.length ?? undefined } };
  if (p.event === 'Progress') return { event: 'Progress', data: { chunkLength: p.length ?? 0 } };
  return { event: 'Finished' };
}

async function downloadAndInstall(onEvent) {
  let unlisten = () => {};
  if (onEvent) unlisten = await listen('updater-progress', (p) => onEvent(progressEvent(p))).catch(() => () => {});
  try {
    await invoke('shell:updater_install');
  } finally {
    unlisten();
  }
}

// Nothing when there is no update; else {version, body, downloadAndInstall(onEvent)}.
export async function checkForUpdate() {
  const info = await invoke('shell:updater_check');
  if (!info) return null;
  return { version: info.version, body: info.notes, downloadAndInstall };
}

export function relaunch() {
  return invoke('shell:restart');
}

export function getVersion() {
  return invoke('shell:app_version');
}
