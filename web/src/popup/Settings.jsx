// The settings pages in the panel's footer: the main page and "More settings".
import { useEffect, useState } from 'preact/hooks';
import { getVersion, invoke, invokeQuiet } from '../backend.js';
import { normalizeSiteInput, truncateLabel } from '../format.js';
import { Presets, SwitchRow } from './controls.jsx';
import { INSTALLER_UPDATES_NOTE, SELF_UPDATES } from './UpdateBanner.jsx';
import { IS_LINUX, IS_WIN, useChange } from './hooks.js';
import {
  ARM_PRESETS,
  RESPONSE_MODES,
  TIMING_ROWS,
  addEntry,
  browserWarning,
  cacheSourceText,
  classifiedCountText,
  presetActive,
  presetCommand,
  presetLabel,
  shortcutTexts,
} from './logic.js';

export const AI_UNAVAILABLE_NOTE = 'Unavailable: no AI classifier is set up for this copy of Zuvra, so no site is sent.';

const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// What the pages show that the status does not carry, loaded as the panel lives. Values not read yet are null.
export function useSettingsData(signedIn, settingsOpen) {
  const [account, setAccount] = useState(null);
  const [autostart, setAutostart] = useState(null);
  const [marketing, setMarketing] = useState(null);
  const [sharing, setSharing] = useState(null);
  const [apps, setApps] = useState([]);
  const [domains, setDomains] = useState([]);
  const [builtin, setBuiltin] = useState({ work: [], distraction: [] });
  const [count, setCount] = useState(0);
  const [version, setVersion] = useState('');
  const [aiAvailable, setAiAvailable] = useState(null);

  const loadAccount = () => invoke('get_account').then(setAccount, () => {});
  const loadOptIns = () => {
    invoke('get_marketing_opt_in').then((v) => setMarketing(!!v), () => {});
    invoke('get_share_classifications').then((v) => setSharing(!!v), () => {});
  };

  useEffect(() => {
    invoke('get_autostart').then((v) => setAutostart(!!v), () => setAutostart((s) => s ?? false));
    getVersion().then((v) => setVersion(String(v ?? '')), () => {});
    invoke('get_ai_available').then((v) => setAiAvailable(v !== false), () => setAiAvailable(true));
    loadAccount();
    loadOptIns();
  }, []);
  useChange(signedIn, () => {
    loadAccount();
    if (signedIn) loadOptIns();
  });
  useEffect(() => {
    if (!settingsOpen) return;
    Promise.all([invoke('get_productivity_apps'), invoke('get_productivity_domains')]).then(([a, d]) => {
      setApps(a ?? []);
      setDomains(d ?? []);
    }, () => {});
    invoke('get_builtin_classification').then((b) => b && setBuiltin(b), () => {});
    loadAccount();
    invoke('get_ai_stats').then((n) => setCount(Number(n) || 0), () => {});
  }, [settingsOpen]);

  return {
    account, setAccount, autostart, setAutostart, marketing, setMarketing, sharing, setSharing,
    apps, setApps, domains, setDomains, builtin, count, setCount, version, aiAvailable,
  };
}

export function SettingsPages({ status, data, more, setMore, onDone, onRetakeTour, onSignedOut, update }) {
  return (
    <div class="settings">
      <div class="settings-scroll">
        {more ? (
          <MoreSettingsPage
            status={status}
            data={data}
            onBack={() => setMore(false)}
            onRetakeTour={onRetakeTour}
            onSignedOut={onSignedOut}
            update={update}
          />
        ) : (
          <SettingsPage status={status} data={data} onMore={() => setMore(true)} />
        )}
      </div>
      <button type="button" class="link done" onClick={onDone}>
        Done
      </button>
    </div>
  );
}

function Section({ title, children }) {
  return (
    <section class="settings-section" aria-label={title}>
      <h3 class="section-head">{title}</h3>
      {children}
    </section>
  );
}

function SettingsPage({ status, data, onMore }) {
  const [cacheOpen, setCacheOpen] = useState(false);
  const [rows, setRows] = useState([]);
  const { account } = data;
  // Without a classifier address no site is ever sent: both switches read off and cannot be used.
  const aiOff = data.aiAvailable === false;
  const ai = aiOff ? false : account ? !!account.aiClassification : null;
  const override = aiOff ? false : account ? !!account.aiOverrideBuiltin : null;

  const flipAutostart = () => {
    const before = data.autostart;
    data.setAutostart(!before);
    invoke('set_autostart', { enabled: !before }).then(
      (v) => data.setAutostart(!!v),
      () => data.setAutostart(before),
    );
  };
  const flipAccount = (cmd, key) => {
    if (!account) return;
    invokeQuiet(cmd, { enabled: !account[key] });
    data.setAccount({ ...account, [key]: !account[key] });
  };

  return (
    <div class="settings-page" data-page="settings">
      <Section title="Response mode">
        <Presets
          label="Response mode"
          items={RESPONSE_MODES.map((m) => ({ value: m, text: capital(m) }))}
          active={status.responseMode}
          onPick={(mode) => invokeQuiet('set_response_mode', { mode })}
        />
        <p class="note">
          Strict closes tabs faster. Lenient gives you more time. Brief glances under the threshold are always ignored.
        </p>
      </Section>
      <SwitchRow label="Start Zuvra when I log in" on={data.autostart ?? false} onClick={flipAutostart} />
      <Section title="Session starts after">
        <Presets
          label="Session starts after"
          items={ARM_PRESETS.map((n) => ({ value: n, text: `${n}m` }))}
          active={status.armMinutes}
          onPick={(minutes) => invokeQuiet('set_arm_minutes', { minutes })}
        />
      </Section>
      <Section title="AI Detection">
        <SwitchRow
          label="AI site classification"
          on={ai}
          disabled={aiOff}
          onClick={() => flipAccount('set_ai_classification', 'aiClassification')}
        />
        {aiOff && (
          <p class="note unavailable" data-testid="ai-unavailable">
            {AI_UNAVAILABLE_NOTE}
          </p>
        )}
        <SwitchRow
          label="Let AI override the built-in lists"
          on={override}
          disabled={aiOff}
          onClick={() => flipAccount('set_ai_override_builtin', 'aiOverrideBuiltin')}
        />
        <p class="note">
          {"When on, Zuvra's AI decides work vs distraction even for sites on the built-in lists. Your own choices always come first."}
        </p>
        <p class="note">
          {"When AI classification is on, Zuvra sends the site's domain, URL path, and page title to classify it. It never sends full query strings, page content, or anything identifying."}
        </p>
        <div class="row cache-row">
          <span>
            <span data-testid="classified">{classifiedCountText(data.count)}</span>
            {' \u00b7 '}
            <button
              type="button"
              class="link inline"
              onClick={() => {
                setCacheOpen(true);
                invoke('get_ai_cache').then((r) => setRows(r ?? []), () => setRows([]));
              }}
            >
              see full cache
            </button>
          </span>
          <button
            type="button"
            class="link inline"
            onClick={() => {
              invokeQuiet('clear_ai_cache');
              data.setCount(0);
              setRows([]);
            }}
          >
            Clear AI cache
          </button>
        </div>
        {cacheOpen && (
          <div class="ai-cache" aria-label="AI cache">
            <div class="row">
              <h4 class="section-head">AI cache</h4>
              <button type="button" class="link inline" onClick={() => setCacheOpen(false)}>
                Close
              </button>
            </div>
            {rows.length === 0 ? (
              <div class="note">Nothing cached yet.</div>
            ) : (
              <ul class="cache-list">
                {rows.map((r) => (
                  <li class="cache-entry" key={r.domain}>
                    <span class="cache-domain">{truncateLabel(r.domain, 26)}</span>
                    <span class={`tier tier-${r.tier}`}>{String(r.tier).toUpperCase()}</span>
                    <span class="cache-src">{cacheSourceText(r.source, r.ageDays)}</span>
                  </li>
                ))}
              </ul>
            )}
            <p class="note">
              Entries refresh automatically when the classifier improves or after 30 days. Your own choices always
              override these.
            </p>
          </div>
        )}
      </Section>
      <button type="button" class="btn wide more" onClick={onMore}>
        <span>More settings</span>
        <span aria-hidden="true">{'\u2192'}</span>
      </button>
    </div>
  );
}

function MoreSettingsPage({ status, data, onBack, onRetakeTour, onSignedOut, update }) {
  const { account } = data;
  const signOut = () => {
    invoke('sign_out').catch(() => {});
    data.setAccount(null);
    onSignedOut();
  };
  return (
    <div class="settings-page" data-page="more">
      <button type="button" class="link back" onClick={onBack}>
        {'\u2190 Back'}
      </button>
      <Section title="Account">
        {account?.email && (
          <div class="row">
            <span class="row-label">Signed in as</span>
            <span class="row-value">{account.email}</span>
          </div>
        )}
        <SwitchRow
          label="Product updates & tips"
          on={data.marketing}
          onClick={() => {
            const next = !data.marketing;
            data.setMarketing(next);
            invokeQuiet('set_marketing_opt_in', { optIn: next });
          }}
        />
        <SwitchRow
          label="Share anonymized site classifications to improve Zuvra"
          on={data.sharing}
          onClick={() => {
            const next = !data.sharing;
            data.setSharing(next);
            invokeQuiet('set_share_classifications', { enabled: next });
          }}
        />
        <p class="note">
          When sharing is on, Zuvra adds the category of each site or app it classifies to a shared database, with no
          link to you, your account, your device or your IP address. This runs on the desktop app only.
        </p>
        <p class="note">
          Separately, Zuvra keeps a count of how many sites and apps you classify, linked to your account, for product
          metrics. It never includes which ones.
        </p>
        <button type="button" class="link" onClick={signOut}>
          Sign out
        </button>
      </Section>
      <Section title="Timing">
        {TIMING_ROWS.map((row) => (
          <div class="preset-row" key={row.id}>
            <div class="row-label">{row.label}</div>
            <Presets
              label={row.label}
              items={row.presets.map((n) => ({ value: n, text: presetLabel(row.id, n, status) }))}
              active={presetActive(row.id, status)}
              onPick={(n) => invokeQuiet(...presetCommand(row.id, n))}
            />
          </div>
        ))}
        <p class="note">
          {"Zuvra waits longer before asking if you are done when you tend to work in long stretches, and less long when you don't. On Auto it measures this from your own sessions once there are enough of them."}
        </p>
        <SwitchRow
          label="End sessions without asking"
          on={!!status.autoEndLearned}
          onClick={() => invokeQuiet('set_auto_end_learned', { enabled: !status.autoEndLearned })}
        />
        <p class="note">
          {'When Zuvra is sure you have stopped, it ends the session and tells you after instead of asking first. It only does this once you have answered "yes, I\'m done" the last few times it asked, and it goes back to asking the moment you answer "still working".'}
        </p>
        <SwitchRow
          label="Quiet hours"
          on={!!status.quietHoursEnabled}
          onClick={() =>
            invokeQuiet('set_quiet_hours', {
              enabled: !status.quietHoursEnabled,
              start: status.quietStart,
              end: status.quietEnd,
            })
          }
        />
        {status.quietHoursEnabled && (
          <div class="row quiet-times">
            <input
              type="time"
              aria-label="Quiet hours start"
              value={status.quietStart}
              onChange={(e) =>
                invokeQuiet('set_quiet_hours', { enabled: true, start: e.currentTarget.value, end: status.quietEnd })
              }
            />
            <span>to</span>
            <input
              type="time"
              aria-label="Quiet hours end"
              value={status.quietEnd}
              onChange={(e) =>
                invokeQuiet('set_quiet_hours', { enabled: true, start: status.quietStart, end: e.currentTarget.value })
              }
            />
          </div>
        )}
        <p class="note">
          {'A daily window where Zuvra never starts sessions, tracks, or enforces anything \u2014 like evenings off, automatically.'}
        </p>
      </Section>
      <Section title="Work configuration">
        <WorkEditors data={data} />
        <p class="note">These are always treated as work / distraction. Your selections above always take priority.</p>
        <details class="builtin">
          <summary>{`Built-in work sites (${data.builtin.work.length})`}</summary>
          <div class="chips">
            {data.builtin.work.map((d) => (
              <span class="chip" key={d}>
                {d}
              </span>
            ))}
            <span class="chip">{'.edu \u00b7 docs.* \u00b7 developer.*'}</span>
          </div>
        </details>
        <details class="builtin">
          <summary>{`Built-in distraction sites (${data.builtin.distraction.length})`}</summary>
          <div class="chips">
            {data.builtin.distraction.map((d) => (
              <span class="chip" key={d}>
                {d}
              </span>
            ))}
          </div>
        </details>
      </Section>
      <Section title="Reference">
        <div class="row-label">Focus mode</div>
        <p class="note">
          Locks you in. No snooze, no escape hatches. Requires confirmation to turn off. Toggle it from the session panel.
        </p>
        {!IS_WIN && (
          <>
            <div class="row-label">Shortcuts</div>
            <p class="note">{shortcutTexts(IS_LINUX).note}</p>
            <table class="shortcuts">
              <tbody>
                <tr>
                  <td>Click</td>
                  <td>Open panel</td>
                </tr>
                <tr>
                  <td>{shortcutTexts(IS_LINUX).option}</td>
                  <td>{'Pause Zuvra \u00b7 5 min'}</td>
                </tr>
                <tr>
                  <td>{shortcutTexts(IS_LINUX).control}</td>
                  <td>Start / end session</td>
                </tr>
              </tbody>
            </table>
          </>
        )}
        <button type="button" class="link" onClick={onRetakeTour}>
          Retake tour
        </button>
        <div class="row">
          <span>{`Zuvra${data.version ? ` v${data.version}` : ''}`}</span>
          {SELF_UPDATES && (
            <button type="button" class="link inline" onClick={update.checkManual}>
              Check for updates
            </button>
          )}
        </div>
        {!SELF_UPDATES && (
          <p class="note" data-testid="installer-updates">
            {INSTALLER_UPDATES_NOTE}
          </p>
        )}
        {update.note && (
          <div class="note" role="status">
            {update.note}
          </div>
        )}
      </Section>
    </div>
  );
}

// The work-apps and work-sites editors; every change sends both whole lists.
function WorkEditors({ data }) {
  const [appInput, setAppInput] = useState('');
  const [siteInput, setSiteInput] = useState('');
  const [suggestions, setSuggestions] = useState([]);
  const [warning, setWarning] = useState('');

  const save = (apps, domains) => {
    data.setApps(apps);
    data.setDomains(domains);
    invoke('update_productivity_settings', { apps, domains }).catch(() => {});
  };
  const addApp = (name) => {
    const next = addEntry(data.apps, name);
    if (next) save(next, data.domains);
    setAppInput('');
    setSuggestions([]);
    setWarning(browserWarning(name));
  };
  const typeApp = (text) => {
    setAppInput(text);
    const t = text.trim();
    setWarning(browserWarning(t));
    if (t.length >= 2) {
      invoke('search_installed_apps', { query: t }).then(
        (r) => setSuggestions(Array.isArray(r) ? r : []),
        () => setSuggestions([]),
      );
    } else {
      setSuggestions([]);
    }
  };
  const submitApp = () => {
    const t = appInput.trim();
    if (!t || data.apps.includes(t)) return;
    addApp(t);
  };
  const submitSite = () => {
    const next = addEntry(data.domains, normalizeSiteInput(siteInput));
    if (!next) return;
    save(data.apps, next);
    setSiteInput('');
  };

  return (
    <div class="work-editors">
      <label class="row-label" for="work-app-input">
        Work apps
      </label>
      <Chips items={data.apps} onRemove={(a) => save(data.apps.filter((x) => x !== a), data.domains)} />
      <div class="add-row">
        <input
          id="work-app-input"
          type="text"
          placeholder={'Add app\u2026'}
          autocomplete="off"
          value={appInput}
          onInput={(e) => typeApp(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && submitApp()}
        />
        <button type="button" class="btn small" aria-label="Add app" onClick={submitApp}>
          +
        </button>
      </div>
      {suggestions.length > 0 && (
        <ul class="suggestions" role="listbox" aria-label="Installed apps">
          {suggestions.map((s) => {
            const name = typeof s === 'string' ? s : s.name;
            return (
              <li
                key={name}
                role="option"
                aria-selected="false"
                onMouseDown={(e) => {
                  e.preventDefault();
                  addApp(name);
                }}
              >
                {name}
              </li>
            );
          })}
        </ul>
      )}
      {warning && (
        <p class="browser-warning" role="alert">
          {'\u26a0 '}
          <b>{warning}</b>
          {' is a browser \u2014 any site you visit will count as productive. For tighter control, add specific sites in '}
          <em>Work sites</em>
          {' below instead.'}
        </p>
      )}
      <label class="row-label" for="work-site-input">
        Work sites
      </label>
      <Chips items={data.domains} onRemove={(d) => save(data.apps, data.domains.filter((x) => x !== d))} />
      <div class="add-row">
        <input
          id="work-site-input"
          type="text"
          placeholder="e.g. linear.app (a full URL works too)"
          autocomplete="off"
          value={siteInput}
          onInput={(e) => setSiteInput(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && submitSite()}
        />
        <button type="button" class="btn small" aria-label="Add site" onClick={submitSite}>
          +
        </button>
      </div>
    </div>
  );
}

function Chips({ items, onRemove }) {
  return (
    <div class="chips">
      {items.map((it) => (
        <span class="chip" key={it}>
          {it}
          <button type="button" class="chip-x" aria-label={`Remove ${it}`} onClick={() => onRemove(it)}>
            {'\u00d7'}
          </button>
        </span>
      ))}
    </div>
  );
}


