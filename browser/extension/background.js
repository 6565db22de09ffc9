// Reports the active tab of the focused window to Zuvra through its native host, whenever it changes (no
// polling), and carries out what Zuvra asks: park a tab on the block page and switch to the work tab, set a tab
// back, list the tabs. One source for Chromium-family browsers (service worker) and Firefox (background script).
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const HOST = 'app.zuvra.browser_host';
const RECONNECT_ALARM = 'zuvra-reconnect';

let port = null;
let lastSent = '';
let reportQueued = false;
let reporting = Promise.resolve();  // the reports, one after the other: the last one sent tells what is now

function connect() {
  if (port) return;
  try {
    port = api.runtime.connectNative(HOST);
  } catch (e) {
    port = null;
    api.alarms.create(RECONNECT_ALARM, { delayInMinutes: 1 });
    return;
  }
  lastSent = '';
  port.onMessage.addListener(onCommand);
  port.onDisconnect.addListener(() => {
    port = null;
    // Zuvra is not running (or has quit): try again on the next tab change, or in a minute.
    api.alarms.create(RECONNECT_ALARM, { delayInMinutes: 1 });
  });
  post({ type: 'hello', version: api.runtime.getManifest().version });
  queueReport();
}

function post(message) {
  if (!port) return false;
  try {
    port.postMessage(message);
    return true;
  } catch (e) {
    return false;
  }
}

function tabRecord(t) {
  return {
    id: t.id,
    windowId: t.windowId,
    url: t.url ?? '',
    title: t.title ?? '',
    incognito: !!t.incognito,
    active: !!t.active,
  };
}

// Several events in a row (activation, then the address, then the title) make one report.
function queueReport() {
  if (!port) {
    connect();
    return;
  }
  if (reportQueued) return;
  reportQueued = true;
  reporting = reporting.then(report).catch(() => {});
}

// The window that has the browser's focus, as the browser tells it now; null when the focus is on another program
// or on a window this extension is not shown (a private one). Asked afresh for every report: a window brought to
// the front from outside (a link handed over by another program) may come without a focus event.
async function focusedWindow() {
  try {
    const w = await api.windows.getLastFocused();
    return w && w.focused ? w : null;
  } catch (e) {
    return null;
  }
}

async function report() {
  reportQueued = false;
  const win = await focusedWindow();
  let tab = null;
  if (win) {
    try {
      const [t] = await api.tabs.query({ active: true, windowId: win.id });
      if (t) tab = tabRecord(t);
    } catch (e) {
      tab = null;
    }
  }
  const message = { type: 'tab', focused: !!win, tab };
  const text = JSON.stringify(message);
  if (text === lastSent) return;
  if (post(message)) lastSent = text;
}

async function onCommand(command) {
  if (!command || typeof command !== 'object') return;
  const reply = (fields) => post({ type: 'reply', id: command.id ?? 0, ...fields });
  try {
    switch (command.type) {
      case 'park':
        await park(command);
        reply({ ok: true });
        break;
      case 'navigate':
        await api.tabs.update(command.tabId, { url: String(command.url) });
        reply({ ok: true });
        break;
      case 'activate':
        await api.tabs.update(command.tabId, { active: true });
        reply({ ok: true });
        break;
      case 'list': {
        const tabs = await api.tabs.query({});
        reply({ ok: true, tabs: tabs.map(tabRecord) });
        break;
      }
      case 'error':
        break;
      default:
        reply({ ok: false, error: 'unknown command' });
    }
  } catch (e) {
    reply({ ok: false, error: String(e && e.message ? e.message : e) });
  }
}

async function park({ tabId, url, workUrl }) {
  let target = null;
  if (Number.isInteger(tabId)) {
    try {
      target = await api.tabs.get(tabId);
    } catch (e) {
      target = null;
    }
  }
  if (!target) [target] = await api.tabs.query({ active: true, lastFocusedWindow: true });
  if (!target) throw new Error('no tab in front');
  await api.tabs.update(target.id, { url: String(url) });
  if (typeof workUrl === 'string' && workUrl.startsWith('http')) {
    const tabs = await api.tabs.query({ windowId: target.windowId });
    const work = tabs.find((t) => t.url === workUrl);
    if (work) await api.tabs.update(work.id, { active: true });
  }
}

api.tabs.onActivated.addListener(queueReport);
api.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (tab.active && ('url' in change || 'title' in change)) queueReport();
});
api.tabs.onRemoved.addListener(queueReport);
api.windows.onFocusChanged.addListener(queueReport);
api.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === RECONNECT_ALARM) connect();
});
api.runtime.onStartup.addListener(connect);
api.runtime.onInstalled.addListener(connect);
connect();
