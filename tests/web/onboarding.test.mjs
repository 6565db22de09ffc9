import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  APP_TILES,
  SITE_TILES,
  customSiteToAdd,
  finishLists,
  iconSource,
  isLinuxAgent,
  isWindowsAgent,
  suggestedTiles,
  tileMatches,
  toggled,
  typicalLabel,
} from '../../web/src/onboarding/catalogue.js';

const tile = (label) => APP_TILES.find((t) => t.label === label);
const labels = (list) => list.map(({ tile: t }) => t.label);

test('a catalogue tile matches a name by equality or by one starting with the other, ignoring case', () => {
  const cases = [
    ['VS Code', ['code'], true], // osKey
    ['VS Code', ['Visual Studio Code - Insiders'], true], // the list name starts with the icon name
    ['Word', ['microsoft word 2019'], true],
    ['Word', ['Microsoft'], true], // "microsoft word" starts with "microsoft"
    ['Word', ['Notepad', 'gnome-terminal'], false],
    ['Terminal', ['term'], true],
    ['iTerm', ['iterm2'], true],
    ['Slack', ['Discord', 'Zoom'], false],
    ['Figma', [''], false], // an empty name matches nothing
    ['Figma', [], false],
  ];
  for (const [label, names, want] of cases) assert.equal(tileMatches(tile(label), names), want, `${label} ${names}`);
});

test('suggested tiles: recent apps hide their tiles, mac-only tiles go on Windows, uninstalled tiles are dimmed', () => {
  const all = suggestedTiles([], [], false);
  assert.deepEqual(labels(all), APP_TILES.map((t) => t.label));
  assert.ok(all.every((s) => !s.dimmed), 'no installed list: nothing dimmed');

  const recent = [{ name: 'Code', icon: null }, { name: 'Microsoft Word 2021', icon: 'data:image/png;base64,AA' }];
  const mine = labels(suggestedTiles(recent, [], false));
  assert.ok(!mine.includes('VS Code') && !mine.includes('Word'));
  assert.ok(mine.includes('Excel'));

  const onWindows = labels(suggestedTiles([], [], true));
  for (const gone of ['Xcode', 'Final Cut', 'iTerm']) assert.ok(!onWindows.includes(gone), gone);
  assert.equal(onWindows.length, APP_TILES.length - 3);

  const dims = Object.fromEntries(
    suggestedTiles([], ['slack', 'gnome-terminal', 'terminal'], false).map(({ tile: t, dimmed }) => [t.label, dimmed]),
  );
  assert.equal(dims.Slack, false);
  assert.equal(dims.Terminal, false);
  assert.equal(dims.Figma, true);
});

test('the Windows test of the wizard ignores letter case', () => {
  assert.equal(isWindowsAgent('Mozilla/5.0 (Windows NT 10.0)'), true);
  assert.equal(isWindowsAgent('something windows-like'), true);
  assert.equal(isWindowsAgent('Mozilla/5.0 (X11; Linux x86_64)'), false);
  assert.equal(isWindowsAgent(undefined), false);
});

test('typical length labels', () => {
  assert.deepEqual([25, 45, 60, 90, 120, 180].map(typicalLabel), ['25 min', '45 min', '1h', '1h 30m', '2h', '3h']);
});

test('custom sites: normalised, never twice, never a chosen tile domain', () => {
  const chosen = new Set(['github.com']);
  const cases = [
    ['  HTTPS://www.Acme.atlassian.net:443/wiki?x=1 ', [], 'acme.atlassian.net'],
    ['acme.dev', ['acme.dev'], null],
    ['https://github.com/me', [], null],
    ['   ', [], null],
    ['https://', [], null],
  ];
  for (const [text, custom, want] of cases) assert.equal(customSiteToAdd(text, custom, chosen), want, text);
});

test('finishing sends the apps in choice order then the custom ones, domains once, searches', () => {
  let apps = new Set();
  for (const a of ['Slack', 'Code', 'Figma', 'Slack']) apps = toggled(apps, a); // Slack off again
  apps = toggled(apps, 'Slack'); // and on: now last
  let sites = new Set();
  for (const d of [SITE_TILES[0].domain, 'github.com']) sites = toggled(sites, d);
  const lists = finishLists({
    selectedApps: apps,
    customApps: ['Code', 'Blender'],
    selectedSites: sites,
    customSites: ['acme.dev', 'github.com'],
    selectedSearch: new Set(['google.com']),
  });
  assert.deepEqual(lists, {
    apps: ['Code', 'Figma', 'Slack', 'Code', 'Blender'],
    domains: ['google.com', 'github.com', 'acme.dev'],
    search: ['google.com'],
  });
  const empty = finishLists({
    selectedApps: new Set(), customApps: [], selectedSites: new Set(), customSites: [], selectedSearch: new Set(),
  });
  assert.deepEqual(empty, { apps: [], domains: [], search: [] });
});

test('tiles that store the same domain are one choice', () => {
  const google = SITE_TILES.filter((t) => t.domain === 'google.com').map((t) => t.label);
  assert.deepEqual(google, ['Google Docs', 'Google Sheets', 'Google Slides', 'Gmail']);
  const atlassian = SITE_TILES.filter((t) => t.domain === 'atlassian.net').map((t) => t.label);
  assert.deepEqual(atlassian, ['Jira', 'Confluence']);
});

test('a tile picture falls from brand icon to installed icon to favicon, and waits for the installed icon', () => {
  const B = 'https://brand/x';
  const L = 'data:image/png;base64,AA';
  const F = 'https://fav/x';
  const none = new Set();
  const cases = [
    [{ brand: B, local: undefined, favicon: F }, none, B],
    [{ brand: B, local: undefined, favicon: F }, new Set([B]), null], // still asking: emoji, not the favicon
    [{ brand: B, local: L, favicon: F }, new Set([B]), L],
    [{ brand: B, local: null, favicon: F }, new Set([B]), F],
    [{ brand: null, local: L, favicon: F }, new Set([L]), F],
    [{ brand: null, local: null, favicon: F }, new Set([F]), null],
    [{ brand: null, local: null, favicon: null }, none, null],
  ];
  for (const [c, failed, want] of cases) assert.equal(iconSource(c, failed), want, JSON.stringify([c, [...failed]]));
});

test('a Linux desktop is told apart from Windows, a Mac and Android', () => {
  const cases = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', true],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0 Safari/537.36', true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', false],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', false],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', false],
    [undefined, false],
  ];
  for (const [agent, linux] of cases) assert.equal(isLinuxAgent(agent), linux, agent);
});
