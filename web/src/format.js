// Small formatting helpers shared by the views. Pure functions: no DOM, no back end.

const two = (n) => String(n).padStart(2, '0');
const wholeSecs = (secs) => Math.max(0, Math.floor(Number(secs) || 0));

// 754 -> "00:12:34"; hours are not capped at 24.
export function formatClock(secs) {
  const s = wholeSecs(secs);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

// 245 -> "4:05"; minutes are not padded.
export function formatMinSec(secs) {
  const s = wholeSecs(secs);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// "{h}h {m}m", "{m}m {s}s" or "{s}s".
export function formatSpan(secs) {
  const s = wholeSecs(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s % 60}s`;
}

// Seconds rounded to whole minutes: "{m} min" below an hour, else "{h}h {r}m" or "{h}h".
export function formatMinutesSpan(secs) {
  const m = Math.round(Math.max(0, Number(secs) || 0) / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const r = m % 60;
  return r === 0 ? `${h}h` : `${h}h ${r}m`;
}

// A text longer than n characters becomes its first n characters and an ellipsis.
export function truncateLabel(text, n) {
  const chars = Array.from(text ?? '');
  return chars.length > n ? `${chars.slice(0, n).join('')}\u2026` : (text ?? '');
}

// An RFC 3339 time as "Dec 14 · 6:05 PM" in the user's locale; text that does not parse is shown as it is.
const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

export function formatHistoryWhen(text, locale = undefined) {
  const t = typeof text === 'string' && RFC3339.test(text) ? Date.parse(text) : NaN;
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  const day = d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  const time = d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  return `${day} \u00b7 ${time}`;
}

const BROWSER_WORDS = [
  'chrome', 'chromium', 'safari', 'firefox', 'opera', 'brave', 'edge', 'arc', 'vivaldi', 'zen browser', 'zen',
  'browser',
];

// Whether an application name looks like a web browser (substring test on the lower-cased name).
export function isBrowserName(name) {
  const n = String(name ?? '').toLowerCase();
  return BROWSER_WORDS.some((w) => n.includes(w));
}

// What the user typed as a work site, as a bare lower-case host: any scheme, and the path, query, fragment and port
// after the host, are dropped, and then one leading "www.".
export function normalizeSiteInput(text) {
  let s = String(text ?? '').trim().toLowerCase();
  s = s.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  s = s.split(/[/?#]/)[0];
  s = s.split(':')[0];
  if (s.startsWith('www.')) s = s.slice(4);
  return s;
}
