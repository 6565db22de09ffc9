// The bridge as a page of the program uses it: command calls and the event stream run inside the page, with the
// token of the page's own address.

// Calls a command from the page; resolves with {ok, value} or {ok: false, error}.
export function invokeFromPage(page, cmd, args = {}) {
  return page.evaluate(
    async ([cmd, args]) => {
      const token = new URLSearchParams(location.search).get('token');
      const res = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Zuvra-Token': token },
        body: JSON.stringify({ cmd, args }),
      });
      return res.json();
    },
    [cmd, args],
  );
}

// Opens the event stream in the page; the events received from then on are read with receivedEvents().
export async function recordEvents(page) {
  await page.evaluate(async () => {
    const token = new URLSearchParams(location.search).get('token');
    const res = await fetch('/ipc/events', { headers: { 'X-Zuvra-Token': token } });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    globalThis.__streamText = '';
    const first = await reader.read();
    globalThis.__streamText += decoder.decode(first.value ?? new Uint8Array(), { stream: true });
    (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        globalThis.__streamText += decoder.decode(value, { stream: true });
      }
    })();
  });
}

// The events received so far: [{event, payload}].
export async function receivedEvents(page) {
  const text = await page.evaluate(() => globalThis.__streamText ?? '');
  return text
    .split('\n\n')
    .map((block) => block.split('\n').find((line) => line.startsWith('data:')))
    .filter(Boolean)
    .map((line) => JSON.parse(line.slice(5).trim()))
    .filter((msg) => typeof msg?.event === 'string');
}
