// The Now tab: arming, the running session with its controls, and the ended session's summary.
import { invokeQuiet } from '../backend.js';
import { formatClock, formatMinSec, formatSpan, truncateLabel } from '../format.js';
import { Divider, Switch } from './controls.jsx';
import {
  TOUR_MOCK,
  allowBadge,
  confirmClick,
  justThisPageArgs,
  markAsWorkArgs,
  minutesLeft,
  provenanceLine,
  reclassifyArgs,
  switchCountText,
  unknownSitesText,
} from './logic.js';
import { UpdateBanner } from './UpdateBanner.jsx';
import { useChange } from './hooks.js';

// How to load the extension, as the README says it.
function extensionHelp(browser) {
  const lead = `Its Zuvra extension is not connected, so nothing on the web gets caught. `;
  if (/firefox/i.test(browser)) {
    return `${lead}Open about:debugging#/runtime/this-firefox and choose "Load Temporary Add-on..." with browser/extension/manifest.json.`;
  }
  return `${lead}Open the extensions page (chrome://extensions, brave://extensions...), turn on developer mode, choose "Load unpacked" and pick the folder browser/extension.`;
}

const AUTOMATION_PANE = 'x-apple.systempreferences:com.apple.preference.security?Privacy_Automation';

// The tab's own flags live in the panel (they survive collapsing and switching tabs): `flags` and `setFlags`.
export function initialNowFlags() {
  return { pauseOpen: false, pause30: false, allowOpen: false, allow30: false, focusConfirm: false, menuApp: null };
}

// The flags' only automatic resets, watched by the panel whether or not the tab is showing: the pause choice closes
// whenever watching goes off or on or a pause begins or ends, and the allow row when the poll says the distraction
// is over.
export function useNowFlagResets(status, setFlags) {
  const set = (patch) => setFlags((f) => ({ ...f, ...patch }));
  useChange(status.offDuty, () => set({ pauseOpen: false, pause30: false }));
  useChange(status.paused, () => set({ pauseOpen: false, pause30: false }));
  useChange(status.onDistraction, () => {
    if (!status.onDistraction) set({ allowOpen: false, allow30: false });
  });
}

export function NowTab({ status, fg, offTask, shownElapsed, shownArming, tourMock, flags, setFlags, update }) {
  const set = (patch) => setFlags((f) => ({ ...f, ...patch }));
  const state = tourMock ? 'active' : status.state;
  const name = tourMock ? TOUR_MOCK.name : fg.name || status.currentPage || status.currentApp || '';
  const title = tourMock ? TOUR_MOCK.title : fg.title || status.currentTitle || '';
  const domain = tourMock ? TOUR_MOCK.domain : fg.domain || status.currentDomain || '';
  const line = truncateLabel(title || name, 40);
  const topApps = tourMock ? TOUR_MOCK.topApps : status.liveTopApps || [];
  const elapsed = tourMock ? TOUR_MOCK.elapsed : shownElapsed;
  const paused = !tourMock && status.paused;
  const off = !tourMock && offTask;

  const reclassify = (args) => {
    if (args) invokeQuiet('reclassify', args);
    set({ menuApp: null });
  };

  const pauseChoice = (
    <PauseChoice
      armed={flags.pause30}
      onPick={(minutes) => {
        if (minutes === 30) {
          const [armed, fire] = confirmClick(flags.pause30);
          set(fire ? { pauseOpen: false, pause30: false } : { pause30: armed });
          if (fire) invokeQuiet('pause_zuvra', { minutes: 30 });
        } else {
          set({ pauseOpen: false, pause30: false });
          invokeQuiet('pause_zuvra', { minutes });
        }
      }}
      onCancel={() => set({ pauseOpen: false, pause30: false })}
    />
  );

  const showBanner = update.banner && ['idle', 'arming', 'ended'].includes(state);
  const banner = showBanner ? <UpdateBanner update={update} /> : null;

  if (state === 'idle' || state === 'arming') {
    if (status.offDuty) {
      return (
        <div class="now">
          {banner}
          <div class="off-box">
            <div class="off-title">{status.offManual ? 'Zuvra is paused' : 'Quiet hours'}</div>
            <p class="off-line">
              {status.offManual
                ? `Back to watching in ${minutesLeft(status.offRemainingSecs)} min. No tracking, no blocking, no reminders.`
                : `Zuvra stays off between ${status.quietStart} and ${status.quietEnd}. No tracking, no blocking, no reminders.`}
            </p>
            {status.offManual && (
              <button type="button" class="btn resume" onClick={() => invokeQuiet('resume_zuvra')}>
                {'\u25b6 Resume now'}
              </button>
            )}
          </div>
        </div>
      );
    }
    const browser = status.automationDenied;
    return (
      <div class="now">
        {banner}
        {browser && status.extensionMissing && (
          <div class="warn-strip" role="alert">
            <div class="warn-title">{`Zuvra can't see which site you're on in ${browser}`}</div>
            <p class="warn-line">{extensionHelp(browser)}</p>
          </div>
        )}
        {browser && !status.extensionMissing && (
          <div class="warn-strip" role="alert">
            <div class="warn-title">{`Zuvra can't see which site you're on in ${browser}`}</div>
            <p class="warn-line">
              {`macOS is blocking it, so nothing on the web gets caught. Turn ${browser} on for Zuvra under Privacy & Security, then Automation.`}
            </p>
            <button type="button" class="btn small" onClick={() => invokeQuiet('open_url', { url: AUTOMATION_PANE })}>
              Open Settings
            </button>
          </div>
        )}
        {name ? (
          <div class="activity">
            <div class="activity-line">{line}</div>
            {domain && <div class="activity-domain">{domain}</div>}
          </div>
        ) : (
          <div class="activity muted">{'Watching for activity\u2026'}</div>
        )}
        <div class="row arming">
          <span class="row-label">Session starts within</span>
          <span class="arming-count" data-testid="arming">
            {formatMinSec(shownArming)}
          </span>
        </div>
        <button type="button" class="btn primary wide" onClick={() => invokeQuiet('start_session_now')}>
          Start session now
        </button>
        <button
          type="button"
          class="link"
          aria-expanded={flags.pauseOpen ? 'true' : 'false'}
          onClick={() => set({ pauseOpen: !flags.pauseOpen, pause30: false })}
        >
          Pause Zuvra
        </button>
        {flags.pauseOpen && pauseChoice}
        {state === 'idle' && status.summary && (
          <>
            <Divider />
            <div class="row">
              <span class="row-label">Last session</span>
              <span class="row-value">{formatSpan(status.summary.durationSecs)}</span>
            </div>
          </>
        )}
      </div>
    );
  }

  if (state === 'active' || state === 'break') {
    return (
      <div class="now">
        {tourMock && <div class="mock-note">{'Mock session \u2014 for the tour'}</div>}
        <div class={`timer${paused ? ' paused' : ''}`} data-testid="timer">
          {formatClock(elapsed)}
        </div>
        {paused && (
          <div class="paused-banner" role="status">
            <span class="grey-dot" aria-hidden="true" />
            {`Zuvra paused. Resuming in ${formatMinSec(status.pauseRemainingSecs)}`}
          </div>
        )}
        {name && !paused && (
          <div class="activity">
            <div class="row-label">Currently on</div>
            <div class="activity-line">{line}</div>
            {domain && <div class="activity-domain">{domain}</div>}
          </div>
        )}
        {!tourMock && status.onIdleBreak ? (
          <div class="badge grey">On break</div>
        ) : (
          off && <DriftPanel status={status} fg={fg} flags={flags} set={set} reclassify={reclassify} />
        )}
        {!tourMock && !off && status.tempAllows?.length > 0 && (
          <div class="badges">
            {status.tempAllows.map((a) => (
              <div class="badge green" key={a.key}>
                {allowBadge(a)}
              </div>
            ))}
          </div>
        )}
        <Divider />
        {!tourMock && status.startedAt && (
          <div class="row">
            <span class="row-label">Started</span>
            <span class="row-value">{status.startedAt}</span>
          </div>
        )}
        <div class="row">
          <span class="row-label">Activity log</span>
          <span class="row-value">{switchCountText(tourMock ? 0 : status.switchCount)}</span>
        </div>
        {topApps.length > 0 && (
          <TopApps
            apps={topApps}
            sources={status.distractionSources || {}}
            openApp={flags.menuApp}
            onToggle={(app) => set({ menuApp: flags.menuApp === app ? null : app })}
            reclassify={reclassify}
          />
        )}
        <Divider />
        <div class="row switch-row">
          <span class="row-label" id="focus-label">
            Focus mode
          </span>
          <Switch
            on={!!status.focusMode}
            label="Focus mode"
            title="Locks you in. No snooze, no escape hatches."
            onClick={() => {
              if (status.focusMode) set({ focusConfirm: true });
              else invokeQuiet('toggle_focus_mode');
            }}
          />
        </div>
        {status.focusMode && <div class="note">{'Locked in \u2014 no snooze.'}</div>}
        {flags.focusConfirm && (
          <div class="confirm amber" role="alertdialog" aria-label="End focus mode early?">
            <div>End focus mode early?</div>
            <div class="btn-row">
              <button
                type="button"
                class="btn small"
                onClick={() => {
                  invokeQuiet('toggle_focus_mode');
                  set({ focusConfirm: false });
                }}
              >
                Yes, I need a break
              </button>
              <button type="button" class="btn small ghost" onClick={() => set({ focusConfirm: false })}>
                Keep going
              </button>
            </div>
          </div>
        )}
        <div class="actions">
          <button type="button" class="btn end" onClick={() => invokeQuiet('end_session')}>
            End Session
          </button>
          {paused ? (
            <button type="button" class="btn resume" onClick={() => invokeQuiet('resume_zuvra')}>
              {'\u25b6 Resume now'}
            </button>
          ) : (
            status.pausesLeft > 0 && (
              <button
                type="button"
                class="link"
                aria-expanded={flags.pauseOpen ? 'true' : 'false'}
                onClick={() => set({ pauseOpen: !flags.pauseOpen, pause30: false })}
              >
                Pause Zuvra
              </button>
            )
          )}
        </div>
        {flags.pauseOpen && !paused && status.pausesLeft > 0 && pauseChoice}
      </div>
    );
  }

  if (state === 'ended') {
    const s = status.summary;
    return (
      <div class="now">
        {banner}
        {s && (
          <div class="ended">
            <div class="row-label">Session ended</div>
            <div class="ended-span">{formatSpan(s.durationSecs)}</div>
            {s.topApps?.length > 0 && (
              <>
                <Divider />
                <ol class="top-apps">
                  {s.topApps.map((a, i) => (
                    <li class="top-app" key={a.app}>
                      <span class="rank">{i + 1}</span>
                      <span class={`app-name${a.isDistraction ? ' amber' : ''}`}>{a.app}</span>
                      {a.isDistraction && (
                        <span class="mark amber" title="Distraction">
                          {'\u26a0'}
                        </span>
                      )}
                      <span class="secs">{formatSpan(a.secs)}</span>
                    </li>
                  ))}
                </ol>
              </>
            )}
            {s.unknownSites > 0 && (
              <>
                <Divider />
                <div class="note">{unknownSitesText(s.unknownSites)}</div>
              </>
            )}
            <Divider />
            <button type="button" class="btn primary wide" onClick={() => invokeQuiet('start_session_now')}>
              Start a new session
            </button>
            <div class="note">{`Back to watching in ${status.endedRemainingSecs}s\u2026`}</div>
          </div>
        )}
      </div>
    );
  }
  return <div class="now">{banner}</div>;
}

function PauseChoice({ armed, onPick, onCancel }) {
  return (
    <div class="pause-choice" role="group" aria-label="Pause Zuvra">
      <p class="note">{"Pause Zuvra? Nothing is tracked, blocked, or enforced until it's back."}</p>
      <div class="btn-row">
        <button type="button" class="btn small" onClick={() => onPick(5)}>
          5 min
        </button>
        <button type="button" class="btn small" onClick={() => onPick(15)}>
          15 min
        </button>
        <button type="button" class={`btn small${armed ? ' armed' : ''}`} onClick={() => onPick(30)}>
          {armed ? 'Sure? 30 min' : '30 min'}
        </button>
        <button type="button" class="btn small ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function DriftPanel({ status, fg, flags, set, reclassify }) {
  const strong = status.escalation === 'strong';
  const domain = fg.domain || status.currentDomain || '';
  const provenance = status.distractionSource ? provenanceLine(status.distractionSource) : null;
  const who = truncateLabel(status.distractionApp || 'this', 22);
  return (
    <div class="drift" role="status">
      <div class={`badge ${strong ? 'red' : 'amber'}`}>
        {strong ? 'Heading back?' : 'Off task?'}
        {status.distractionApp ? ` \u00b7 ${status.distractionApp}` : ''}
      </div>
      {provenance !== null && <div class="note provenance">{provenance}</div>}
      {strong && status.canSnooze && (
        <button type="button" class="btn small" onClick={() => invokeQuiet('snooze_distraction')}>
          Give me 5 more min
        </button>
      )}
      {status.tempAllowAvailable && (
        <button
          type="button"
          class="btn small"
          aria-expanded={flags.allowOpen ? 'true' : 'false'}
          onClick={() => set({ allowOpen: !flags.allowOpen, allow30: false })}
        >
          {`Allow ${who} for\u2026`}
        </button>
      )}
      {status.tempAllowAvailable && flags.allowOpen && (
        <div class="btn-row">
          <button
            type="button"
            class="btn small"
            onClick={() => {
              set({ allowOpen: false, allow30: false });
              invokeQuiet('temp_allow', { minutes: 15 });
            }}
          >
            15 min
          </button>
          <button
            type="button"
            class={`btn small${flags.allow30 ? ' armed' : ''}`}
            onClick={() => {
              const [armed, fire] = confirmClick(flags.allow30);
              set(fire ? { allowOpen: false, allow30: false } : { allow30: armed });
              if (fire) invokeQuiet('temp_allow', { minutes: 30 });
            }}
          >
            {flags.allow30 ? 'Sure? 30 min' : '30 min'}
          </button>
        </div>
      )}
      <div class="link-row">
        <button
          type="button"
          class="link small"
          onClick={() =>
            reclassify(
              markAsWorkArgs({ domain, distractionApp: status.distractionApp, fgName: fg.name, currentApp: status.currentApp }),
            )
          }
        >
          Mark as work
        </button>
        {status.currentPath && (
          <button type="button" class="link small" onClick={() => reclassify(justThisPageArgs(domain, status.currentPath))}>
            Just this page
          </button>
        )}
      </div>
    </div>
  );
}

function TopApps({ apps, sources, openApp, onToggle, reclassify }) {
  return (
    <ol class="top-apps">
      {apps.map((a, i) => {
        const open = openApp === a.app;
        const source = a.isDistraction && Object.hasOwn(sources, a.app) ? provenanceLine(sources[a.app]) : null;
        return (
          <li key={a.app}>
            <div class="top-app">
              <span class="rank">{i + 1}</span>
              <span class={`app-name${a.isDistraction ? ' amber' : ''}`}>{a.app}</span>
              <button
                type="button"
                class={`mark${a.isDistraction ? ' amber' : ''}`}
                title={a.isDistraction ? 'Distraction \u2014 tap to reclassify' : 'Work \u2014 tap to reclassify'}
                aria-label={`${a.isDistraction ? 'Distraction' : 'Work'}: reclassify ${a.app}`}
                aria-expanded={open ? 'true' : 'false'}
                onClick={() => onToggle(a.app)}
              >
                {a.isDistraction ? '\u26a0' : '\u00b7'}
              </button>
              <span class="secs">{formatSpan(a.secs)}</span>
            </div>
            {open && (
              <div class="reclass-menu">
                {source !== null && <div class="note provenance">{source}</div>}
                <button type="button" class="link small" onClick={() => reclassify(reclassifyArgs(a.app, a.isDistraction))}>
                  {a.isDistraction ? 'Mark as work' : 'Mark as distraction'}
                </button>
                <button type="button" class="link small" onClick={() => onToggle(a.app)}>
                  {a.isDistraction ? 'Keep as distraction' : 'Keep as work'}
                </button>
              </div>
            )}
          </li>
        );
      })}
    </ol>
  );
}
