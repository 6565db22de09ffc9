// What the onboarding wizard offers, and the rules of its choices. Pure: no DOM, no back end.

import { normalizeSiteInput } from '../format.js';

// Desktop applications. `osKey` is the name stored when the tile is chosen; `iconName` asks the program for the
// installed application's icon; `brand` is a slug of the brand-icon service (with an optional colour); `favicon` is
// the maker's web domain for the favicon service; `macOnly` tiles are offered on a Mac only (not on Windows or Linux).
export const APP_TILES = [
  { label: 'VS Code', osKey: 'Code', iconName: 'Visual Studio Code', favicon: 'code.visualstudio.com', fallback: '⌨️' },
  { label: 'Figma', osKey: 'Figma', brand: 'figma', fallback: '🎨' },
  { label: 'Notion', osKey: 'Notion', brand: 'notion', brandColor: 'white', fallback: '📓' },
  { label: 'ChatGPT', osKey: 'ChatGPT', iconName: 'ChatGPT', favicon: 'openai.com', fallback: '🤖' },
  { label: 'Claude', osKey: 'Claude', iconName: 'Claude', brand: 'claude', fallback: '✨' },
  { label: 'Word', osKey: 'Microsoft Word', iconName: 'Microsoft Word', fallback: '📄' },
  { label: 'Excel', osKey: 'Microsoft Excel', iconName: 'Microsoft Excel', fallback: '📊' },
  { label: 'PowerPoint', osKey: 'Microsoft PowerPoint', iconName: 'Microsoft PowerPoint', fallback: '📽️' },
  { label: 'Xcode', osKey: 'Xcode', brand: 'xcode', fallback: '🔨', macOnly: true },
  { label: 'Final Cut', osKey: 'Final Cut Pro', iconName: 'Final Cut Pro', fallback: '🎬', macOnly: true },
  { label: 'Premiere', osKey: 'Adobe Premiere Pro', iconName: 'Adobe Premiere Pro', fallback: '🎞️' },
  { label: 'Slack', osKey: 'Slack', iconName: 'Slack', favicon: 'slack.com', fallback: '💬' },
  { label: 'Linear', osKey: 'Linear', brand: 'linear', fallback: '📐' },
  { label: 'Obsidian', osKey: 'Obsidian', brand: 'obsidian', fallback: '🔮' },
  { label: 'Terminal', osKey: 'Terminal', iconName: 'Terminal', fallback: '⬛' },
  { label: 'iTerm', osKey: 'iTerm2', brand: 'iterm2', brandColor: 'white', fallback: '💻', macOnly: true },
];

// Web sites that count as work: `domain` is stored, `shown` is printed under the label. Tiles with the same domain
// are one choice.
export const SITE_TILES = [
  { label: 'Google Docs', domain: 'google.com', shown: 'docs.google.com', brand: 'googledocs', fallback: '📝' },
  { label: 'Google Sheets', domain: 'google.com', shown: 'sheets.google.com', brand: 'googlesheets', fallback: '📊' },
  { label: 'Google Slides', domain: 'google.com', shown: 'slides.google.com', brand: 'googleslides', fallback: '📑' },
  { label: 'Gmail', domain: 'google.com', shown: 'mail.google.com', brand: 'gmail', fallback: '📧' },
  { label: 'GitHub', domain: 'github.com', brand: 'github', brandColor: 'white', fallback: '🐙' },
  { label: 'Notion', domain: 'notion.so', brand: 'notion', brandColor: 'white', fallback: '📓' },
  { label: 'Figma (web)', domain: 'figma.com', brand: 'figma', fallback: '🎨' },
  { label: 'Linear', domain: 'linear.app', brand: 'linear', fallback: '📐' },
  { label: 'Jira', domain: 'atlassian.net', brand: 'jira', fallback: '🎯' },
  { label: 'Confluence', domain: 'atlassian.net', brand: 'confluence', fallback: '📚' },
  { label: 'Outlook', domain: 'outlook.com', favicon: 'outlook.com', fallback: '📮' },
  { label: 'Vercel', domain: 'vercel.com', brand: 'vercel', brandColor: 'white', fallback: '▲' },
  { label: 'Supabase', domain: 'supabase.com', brand: 'supabase', fallback: '🔋' },
  { label: 'ChatGPT', domain: 'chatgpt.com', favicon: 'chatgpt.com', fallback: '🤖' },
  { label: 'Claude', domain: 'claude.ai', brand: 'claude', fallback: '✨' },
  { label: 'Perplexity', domain: 'perplexity.ai', brand: 'perplexity', fallback: '🔍' },
];

// Search engines: always neutral.
export const SEARCH_TILES = [
  { label: 'Google Search', domain: 'google.com', brand: 'google', fallback: '🔎' },
  { label: 'Bing', domain: 'bing.com', favicon: 'bing.com', fallback: '🔎' },
  { label: 'DuckDuckGo', domain: 'duckduckgo.com', brand: 'duckduckgo', fallback: '🦆' },
];

export const TYPICAL_MINUTES = [25, 45, 60, 90, 120, 180];

// The online services behind the tiles' pictures.
export function brandIconUrl(tile) {
  if (!tile.brand) return null;
  const slug = encodeURIComponent(tile.brand);
  return tile.brandColor
    ? `https://cdn.simpleicons.org/${slug}/${encodeURIComponent(tile.brandColor)}`
    : `https://cdn.simpleicons.org/${slug}`;
}

export function faviconUrl(tile) {
  return tile.favicon ? `https://www.google.com/s2/favicons?domain=${encodeURIComponent(tile.favicon)}&sz=64` : null;
}

// The wizard's own Windows test ignores letter case.
export function isWindowsAgent(userAgent) {
  return /windows/i.test(String(userAgent ?? ''));
}

// A Linux desktop (X11 or Wayland), as the web views there name it; Android is no desktop.
export function isLinuxAgent(userAgent) {
  const ua = String(userAgent ?? '');
  return /linux|x11/i.test(ua) && !/android/i.test(ua);
}

// The names a tile answers to: label, osKey and icon name, of 3 characters or more, lower-cased.
export function tileNames(tile) {
  return [tile.label, tile.osKey, tile.iconName].filter((n) => n && n.length >= 3).map((n) => n.toLowerCase());
}

// Whether a tile matches a list of names: equal ignoring case, or one starts with the other. Empty names match
// nothing.
export function tileMatches(tile, names) {
  const wanted = names.map((n) => String(n ?? '').toLowerCase()).filter((n) => n !== '');
  return tileNames(tile).some((t) => wanted.some((n) => t === n || t.startsWith(n) || n.startsWith(t)));
}

// The catalogue tiles offered under the recent apps, each with whether it is dimmed (not installed, as far as the
// installed list tells). `notMac`: the Mac-only tiles are left out (Windows, Linux).
export function suggestedTiles(recent, installed, notMac) {
  const recentNames = recent.map((a) => a.name);
  return APP_TILES.filter((t) => !(notMac && t.macOnly) && !tileMatches(t, recentNames)).map((tile) => ({
    tile,
    dimmed: installed.length > 0 && !tileMatches(tile, installed),
  }));
}

// "25 min", "1h", "1h 30m".
export function typicalLabel(mins) {
  if (mins < 60) return `${mins} min`;
  const h = Math.floor(mins / 60);
  const m = mins % 60;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

// A set with `value` toggled, as a new set (insertion order is the order of choosing).
export function toggled(set, value) {
  const next = new Set(set);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return next;
}

// The custom site a typed text adds, or null when it adds nothing (empty, already a custom site, or the domain of a
// chosen tile).
export function customSiteToAdd(text, customSites, selectedSites) {
  const site = normalizeSiteInput(text);
  if (!site || customSites.includes(site) || selectedSites.has(site)) return null;
  return site;
}

// What the last button sends: apps in the order chosen then the custom ones (not merged), work domains without
// duplicates, search domains.
export function finishLists({ selectedApps, customApps, selectedSites, customSites, selectedSearch }) {
  return {
    apps: [...selectedApps, ...customApps],
    domains: [...new Set([...selectedSites, ...customSites])],
    search: [...selectedSearch],
  };
}

// Which picture a tile shows: the brand icon, the installed application's icon, then the favicon, skipping those
// that failed to load. `local` is undefined while the program is still being asked (the favicon then waits) and
// null when it has none. Null: the fallback emoji.
export function iconSource({ brand, local, favicon }, failed) {
  if (brand && !failed.has(brand)) return brand;
  if (local === undefined) return null;
  if (local && !failed.has(local)) return local;
  if (favicon && !failed.has(favicon)) return favicon;
  return null;
}
