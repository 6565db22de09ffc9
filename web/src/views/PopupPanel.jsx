import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { dragRegion, invoke, invokeQuiet, startDragging } from '../backend.js';
import { Logo } from '../popup/controls.jsx';
import { GuidedTour } from '../popup/GuidedTour.jsx';
import { HistoryTab } from '../popup/HistoryTab.jsx';
import { IS_LINUX, IS_WIN, useChange, useEvent, useLatest } from '../popup/hooks.js';
import {
  BLUR_COLLAPSE_MS,
  CLOCK_MS,
  COLLAPSE_MS,
  POLL_MS,
  clockOnPoll,
  clockOnTick,
  clockShown,
  heightChanged,
  initialClock,
  initialStatus,
  isSticky,
  marketingDue,
  panelSections,
  panelSize,
  pillLabel,
  pollOwnsOffTask,
  statusDotLetter,
  tourSteps,
  visiblePoll,
} from '../popup/logic.js';
import { NowTab, initialNowFlags, useNowFlagResets } from '../popup/NowTab.jsx';
import { AutoEndOfferModal, EndPromptModal, EnforcedBreakModal, MarketingPrompt } from '../popup/Prompts.jsx';
import { SettingsPages, useSettingsData } from '../popup/Settings.jsx';
import { SignInGate } from '../popup/SignInGate.jsx';
import { useUpdates } from '../popup/UpdateBanner.jsx';
import '../popup/popup.css';

const POINTER_HOLD_MS = 600;
const DOT_PULSE_MS = 800;
const WIN_SIZE_REFRESH_MS = 250;

// Presses on controls never start a window drag: they are for clicking, typing and selecting.
const INTERACTIVE = 'button, a, input, select, textarea, label, summary, [role="option"], [role="switch"]';

// The popup window's view: a one-line pill under the tray icon that expands into the session panel.
export function PopupPanel() {
  const [status, setStatus] = useState(initialStatus);
  const [fg, setFg] = useState({ name: '', title: '', domain: '' });
  const [offTask, setOffTask] = useState(false);
  const [dotFromEvent, setDotFromEvent] = useState(undefined);
  const [expanded, setExpanded] = useState(false);
  const [clock, setClock] = useState(initialClock);
  const [bottomAnchored, setBottomAnchored] = useState(false);
  const [tab, setTab] = useState('now');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const [tour, setTour] = useState({ running: false, step: 0 });
  const [tourSeen, setTourSeen] = useState(true);
  const [dotPulse, setDotPulse] = useState(false);
  const [autoEndAnswered, setAutoEndAnswered] = useState(false);
  const [marketingAnswered, setMarketingAnswered] = useState(false);
  const [nowFlags, setNowFlags] = useState(initialNowFlags);
  const [history, setHistory] = useState([]);
  const [polled, setPolled] = useState(false);
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');

  const lastOffTaskEvent = useRef(0);
  const pointerPressed = useRef(false);
  const pendingCollapse = useRef(null);
  const lastHeight = useRef(0);
  const panel = useRef(null);
  const tourStarted = useRef(false);
  const pillDown = useRef(null);

  const updates = useUpdates(status.state);
  const settingsData = useSettingsData(status.signedIn, settingsOpen);

  const sticky = isSticky({ status, marketingAnswered, tourRunning: tour.running });
  const show = panelSections({
    status,
    tourRunning: tour.running,
    autoEndAnswered,
    marketingAnswered,
    settingsOpen,
  });
  const live = useLatest({ sticky, expanded, tourRunning: tour.running });

  // The status poll and the local clock -------------------------------------------------------------------------

  const applyStatus = useCallback((s, full) => {
    setStatus(s);
    if (!full) return;
    setPolled(true);
    const now = Date.now();
    if (pollOwnsOffTask(lastOffTaskEvent.current, now)) setOffTask(!!s.onDistraction);
    setClock((c) => clockOnPoll(c, s, now));
  }, []);

  // The poll runs once a second while the open panel is shown. The pill shows no clock: it asks once when shown
  // and then learns of every change from "status-changed". Shown again, or opened, the page asks at once.
  useEffect(() => {
    let mounted = true;
    const poll = () =>
      invoke('get_status').then(
        (s) => mounted && applyStatus(s, true),
        () => {},
      );
    const stopPoll = visiblePoll(poll, expanded ? POLL_MS : 0, document);
    return () => {
      mounted = false;
      stopPoll();
    };
  }, [expanded]);

  useEffect(() => {
    let mounted = true;
    invoke('get_tour_seen').then(
      (seen) => mounted && setTourSeen(!!seen),
      () => {},
    );
    const follow = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', follow);
    return () => {
      mounted = false;
      document.removeEventListener('visibilitychange', follow);
    };
  }, []);

  // Expanding and collapsing -------------------------------------------------------------------------------------

  const cancelCollapse = () => {
    clearTimeout(pendingCollapse.current);
    pendingCollapse.current = null;
  };
  const expand = () => {
    cancelCollapse();
    setExpanded(true);
  };
  const scheduleCollapse = (ms) => {
    cancelCollapse();
    pendingCollapse.current = setTimeout(() => {
      pendingCollapse.current = null;
      if (!pointerPressed.current && !live.current.sticky) setExpanded(false);
    }, ms);
  };

  // Events -------------------------------------------------------------------------------------------------------

  useEvent('fg-changed', (p) => setFg({ name: p?.display || p?.app || '', title: p?.title || '', domain: p?.domain || '' }));
  useEvent('distraction-changed', (p) => {
    setOffTask(!!p?.active);
    lastOffTaskEvent.current = Date.now();
  });
  useEvent('dot-changed', (p) => setDotFromEvent(p?.dot ?? ''));
  useEvent('auth-changed', () => invoke('get_status').then((s) => applyStatus(s, false), () => {}));
  useEvent('status-changed', (s) => s && applyStatus(s, true));
  useEvent('anchor-changed', (p) => setBottomAnchored(!!p));
  useEvent('expand', expand);
  useEvent('cursor-in', () => {
    if (!pointerPressed.current) expand();
  });
  useEvent('cursor-out', () => scheduleCollapse(COLLAPSE_MS));

  // The pointer, watched on the whole window before anything else sees it.
  useEffect(() => {
    let release = null;
    const down = () => {
      pointerPressed.current = true;
    };
    const mouseDown = () => {
      pointerPressed.current = true;
      clearTimeout(release);
      release = setTimeout(() => (pointerPressed.current = false), POINTER_HOLD_MS);
    };
    const up = () => {
      pointerPressed.current = false;
    };
    const blur = () => {
      pointerPressed.current = false;
      if (!IS_WIN && live.current.expanded) scheduleCollapse(BLUR_COLLAPSE_MS);
    };
    const opts = { capture: true };
    window.addEventListener('pointerdown', down, opts);
    window.addEventListener('mousedown', mouseDown, opts);
    window.addEventListener('mouseup', up, opts);
    window.addEventListener('pointerup', up, opts);
    window.addEventListener('pointercancel', up, opts);
    window.addEventListener('blur', blur);
    return () => {
      clearTimeout(release);
      window.removeEventListener('pointerdown', down, opts);
      window.removeEventListener('mousedown', mouseDown, opts);
      window.removeEventListener('mouseup', up, opts);
      window.removeEventListener('pointerup', up, opts);
      window.removeEventListener('pointercancel', up, opts);
      window.removeEventListener('blur', blur);
      cancelCollapse();
    };
  }, []);

  // The panel opens by itself, and stays open, when something needs the user.
  const due = marketingDue(status, marketingAnswered, tour.running);
  useChange(status.onBreak, () => status.onBreak && expand());
  useChange(status.breakEnforced, () => status.breakEnforced && expand());
  useChange(status.signedIn, () => !status.signedIn && expand());
  useChange(due, () => due && expand());
  useChange(tour.running, () => tour.running && expand());

  useNowFlagResets(status, setNowFlags);

  // The tour starts once per page when the back end says it was never seen, and only over a signed-in panel: the
  // first poll has to have said so (the initial snapshot's signed-in is only there to keep the sign-in panel from
  // flashing).
  useEffect(() => {
    if (!tourSeen && polled && status.signedIn && !tourStarted.current) {
      tourStarted.current = true;
      setTour({ running: true, step: 0 });
    }
  }, [tourSeen, polled, status.signedIn]);

  // The window's size ------------------------------------------------------------------------------------------

  useLayoutEffect(() => {
    const contentHeight = panel.current ? panel.current.scrollHeight : 0;
    const size = panelSize({ expanded, tourRunning: tour.running, contentHeight, win: IS_WIN });
    if (!tour.running) lastHeight.current = size.height;
    invokeQuiet('set_panel_size', size);
  }, [expanded, tour.running]);

  useEffect(() => {
    if (!expanded || tour.running || !panel.current || typeof ResizeObserver === 'undefined') return undefined;
    const el = panel.current;
    const observer = new ResizeObserver(() => {
      // The observer goes with the next passive effects, after this frame's notice of the panel's new content:
      // the tour keeps its own size.
      if (live.current.tourRunning) return;
      const height = Math.ceil(el.scrollHeight) + (IS_WIN ? 4 : 0);
      if (!heightChanged(lastHeight.current, height)) return;
      lastHeight.current = height;
      invokeQuiet('resize_popup', { height });
    });
    observer.observe(el);
    for (const child of el.children) observer.observe(child);
    return () => observer.disconnect();
  }, [expanded, tour.running, status.signedIn, status.breakEnforced, settingsOpen]);

  useEffect(() => {
    if (!IS_WIN || expanded || tour.running) return undefined;
    const send = () => invokeQuiet('set_panel_size', { width: 160, height: 32 });
    send();
    const timer = setInterval(send, WIN_SIZE_REFRESH_MS);
    return () => clearInterval(timer);
  }, [expanded, tour.running]);

  // History: loaded each time the tab shows in the open panel.
  useEffect(() => {
    if (!expanded || tab !== 'history') return;
    invoke('get_session_history').then(
      (rows) => setHistory(Array.isArray(rows) ? rows : []),
      () => setHistory(null),
    );
  }, [expanded, tab]);

  // The tour ---------------------------------------------------------------------------------------------------

  const steps = tourSteps(IS_WIN, IS_LINUX);
  const tourMock = tour.running && tour.step === steps.length - 1 && !IS_WIN;

  // The local clock ticks only while a timer it moves is on screen; it catches up at once when one shows.
  const clockOn = clockShown({ visible, expanded, show, tab, tourMock, status });
  useLayoutEffect(() => {
    if (!clockOn) return undefined;
    const tick = () => setClock((c) => clockOnTick(c, Date.now()));
    tick();
    const timer = setInterval(tick, CLOCK_MS);
    return () => clearInterval(timer);
  }, [clockOn]);

  const endTour = (finished) => {
    invokeQuiet('set_tour_seen');
    setTourSeen(true);
    setTour({ running: false, step: 0 });
    if (finished) {
      setDotPulse(true);
      setTimeout(() => setDotPulse(false), DOT_PULSE_MS);
    }
  };
  const retakeTour = () => {
    setSettingsOpen(false);
    setMoreOpen(false);
    setTab('now');
    setTour({ running: true, step: 0 });
  };

  // Rendering ----------------------------------------------------------------------------------------------------

  const dot = statusDotLetter({
    state: tourMock ? 'active' : status.state,
    offTask,
    escalation: status.escalation,
    dotFromEvent,
  });
  const dotClass = dot ? ` dot-${dot}` : '';

  if (!expanded) {
    return (
      <div
        class={`pill${dotClass}`}
        data-view="popup"
        {...dragRegion}
        onMouseEnter={() => !IS_WIN && expand()}
        onMouseDown={(e) => (pillDown.current = { x: e.clientX, y: e.clientY })}
        onMouseUp={(e) => {
          const d = pillDown.current;
          pillDown.current = null;
          if (IS_WIN && d && Math.abs(e.clientX - d.x) < 5 && Math.abs(e.clientY - d.y) < 5) expand();
        }}
      >
        <span class="dot" aria-hidden="true" {...dragRegion} />
        <span class="pill-label" {...dragRegion}>
          {pillLabel(status, fg)}
        </span>
      </div>
    );
  }

  const onPanelMouseDown = (e) => {
    if (IS_WIN || e.button !== 0) return;
    if (e.target?.closest?.(INTERACTIVE) || e.target?.hasAttribute?.('data-drag-region')) return;
    startDragging().catch(() => {});
  };

  return (
    <div
      class={`panel${bottomAnchored ? ' bottom-anchored' : ''}`}
      data-view="popup"
      ref={panel}
      onMouseEnter={cancelCollapse}
      onMouseLeave={() => scheduleCollapse(COLLAPSE_MS)}
      onMouseDown={onPanelMouseDown}
    >
      {show.signIn && <SignInGate />}
      {show.tour && (
        <GuidedTour step={tour.step} onStep={(step) => setTour({ running: true, step })} onEnd={endTour} />
      )}
      {show.endPrompt && <EndPromptModal shownElapsed={clock.shownElapsed} />}
      {show.autoEndOffer && (
        <AutoEndOfferModal sessionPriorMins={status.sessionPriorMins} onAnswer={() => setAutoEndAnswered(true)} />
      )}
      {show.breakReminder && (
        <EnforcedBreakModal shownElapsed={clock.shownElapsed} snoozeCount={status.breakSnoozeCount} />
      )}
      {show.marketing && <MarketingPrompt onAnswer={() => setMarketingAnswered(true)} />}
      {show.header && (
        <header class="panel-header" {...dragRegion}>
          <span class="brand" {...dragRegion}>
            <Logo size={16} />
            <span {...dragRegion}>Zuvra</span>
          </span>
          {!settingsOpen && (
            <nav class="tabs" role="tablist" aria-label="Panel">
              <button
                type="button"
                role="tab"
                class={`tab${tab === 'now' ? ' on' : ''}`}
                aria-selected={tab === 'now' ? 'true' : 'false'}
                onClick={() => setTab('now')}
              >
                Now
              </button>
              <button
                type="button"
                role="tab"
                data-tour="history"
                class={`tab${tab === 'history' ? ' on' : ''}`}
                aria-selected={tab === 'history' ? 'true' : 'false'}
                onClick={() => setTab('history')}
              >
                History
              </button>
            </nav>
          )}
          <span
            class={`dot header-dot${dotPulse ? ' dot-g pulse-tour' : dotClass}`}
            data-tour="dot"
            role="img"
            aria-label={`Status: ${status.state}`}
            {...dragRegion}
          />
        </header>
      )}
      {show.body && (
        <main class="panel-body">
          {tab === 'history' && !tourMock ? (
            <HistoryTab rows={history} />
          ) : (
            <NowTab
              status={status}
              fg={fg}
              offTask={offTask}
              shownElapsed={clock.shownElapsed}
              shownArming={clock.shownArming}
              tourMock={tourMock}
              flags={nowFlags}
              setFlags={setNowFlags}
              update={updates}
            />
          )}
        </main>
      )}
      {show.footer && (
        <footer class="panel-footer">
          {settingsOpen ? (
            <SettingsPages
              status={status}
              data={settingsData}
              more={moreOpen}
              setMore={setMoreOpen}
              onDone={() => {
                setSettingsOpen(false);
                setMoreOpen(false);
              }}
              onRetakeTour={retakeTour}
              onSignedOut={() => {
                setSettingsOpen(false);
                setMoreOpen(false);
              }}
              update={updates}
            />
          ) : (
            <div class="footer-links">
              <button
                type="button"
                class="link"
                data-tour="settings"
                onClick={() => {
                  setSettingsOpen(true);
                  setMoreOpen(false);
                }}
              >
                Settings
              </button>
              <span aria-hidden="true">{'\u00b7'}</span>
              <button type="button" class="link" onClick={() => invokeQuiet('quit')}>
                Quit
              </button>
            </div>
          )}
        </footer>
      )}
    </div>
  );
}
