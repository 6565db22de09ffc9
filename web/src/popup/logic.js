// The popup panel's rules as pure functions: the status poll and local clock, the pill, the status dot, when the
// panel is sticky, which sections show, and the small derived texts of the tabs. No DOM, no back end.
import { formatMinutesSpan, formatSpan, isBrowserName, truncateLabel } from '../format.js';

export const POLL_MS = 1000;
export const CLOCK_MS = 250;
export const EVENT_WINS_MS = 1500;
export const COLLAPSE_MS = 120;
export const BLUR_COLLAPSE_MS = 200;

export const SIZES = {
  pill: { width: 160, height: 28, winHeight: 32 },
  panel: { width: 332, winExtra: 4 },
  tour: { width: 360, height: 560 },
};

// What the panel shows before the first `get_status` answer.
export function initialStatus() {
  return {
    state: 'idle',
    elapsedSecs: 0,
    currentApp: '',
    currentPage: '',
    currentTitle: '',
    currentDomain: '',
    currentPath: '',
    endPrompt: false,
    autoEndOffer: false,
    autoEndLearned: false,
    sessionPriorMins: null,
    typicalSessionMins: null,
    armingRemainingSecs: 0,
    armingActive: false,
    onIdleBreak: false,
    onBreak: false,
    onDistraction: false,
    distractionApp: '',
    escalation: 'none',
    canSnooze: false,
    focusMode: false,
    responseMode: 'balanced',
    breakMinutes: 0,
    endAskMins: 0,
    endStopMins: 0,
    learnedAskMins: 45,
    learnedStopMins: 90,
    distractionSource: '',
    distractionSources: {},
    tempAllows: [],
    tempAllowAvailable: true,
    offDuty: false,
    offManual: false,
    offRemainingSecs: 0,
    quietHoursEnabled: false,
    quietStart: '20:00',
    quietEnd: '08:00',
    paused: false,
    pauseRemainingSecs: 0,
    pausesLeft: 2,
    automationDenied: null,
    extensionMissing: false,
    breakEnforced: false,
    breakSnoozeCount: 0,
    endedRemainingSecs: 0,
    summary: null,
    liveTopApps: [],
    switchCount: 0,
    startedAt: '',
    armMinutes: 5,
    signedIn: true,
    marketingPromptUnshown: false,
  };
}

// The clock's state: what the timers show and the references they count from.
export function initialClock() {
  return {
    shownElapsed: 0,
    elapsedRef: { secs: 0, at: 0 },
    shownArming: 0,
    armingRef: { secs: 0, at: 0, active: false },
    paused: false,
    lastPollElapsed: null,
  };
}

// One poll answer arriving at `now` (ms): the next clock.
export function clockOnPoll(clock, status, now) {
  const next = { ...clock };
  const elapsed = status.elapsedSecs ?? 0;
  if (clock.lastPollElapsed !== null && elapsed < clock.lastPollElapsed - 5) next.shownElapsed = elapsed;
  next.lastPollElapsed = elapsed;
  next.elapsedRef = { secs: elapsed, at: now };
  next.paused = !!status.paused;
  if (next.paused) next.shownElapsed = elapsed;
  next.armingRef = { secs: status.armingRemainingSecs ?? 0, at: now, active: !!status.armingActive };
  if (!status.armingActive) next.shownArming = status.armingRemainingSecs ?? 0;
  return next;
}

// One tick of the local clock at `now` (ms). The timer never steps back by one second, the countdown never up by one.
export function clockOnTick(clock, now) {
  let { shownElapsed, shownArming } = clock;
  if (!clock.paused) {
    const candidate = clock.elapsedRef.secs + Math.floor((now - clock.elapsedRef.at) / 1000);
    if (candidate >= shownElapsed || candidate < shownElapsed - 1) shownElapsed = candidate;
  }
  if (clock.armingRef.active) {
    const candidate = Math.max(0, clock.armingRef.secs - Math.floor((now - clock.armingRef.at) / 1000));
    if (candidate <= shownArming || candidate > shownArming + 1) shownArming = candidate;
  }
  if (shownElapsed === clock.shownElapsed && shownArming === clock.shownArming) return clock;
  return { ...clock, shownElapsed, shownArming };
}

// Whether the local clock has anything to move on screen: the expanded panel of a shown page, with the running
// session timer, an end-of-session or break title, or the arming countdown showing. The pill shows no timer.
export function clockShown({ visible, expanded, show, tab, tourMock, status }) {
  if (!visible || !expanded) return false;
  const nowTab = !!show.body && tab !== 'history' && !tourMock;
  const state = status.state;
  const timer = (nowTab && (state === 'active' || state === 'break')) || !!show.endPrompt || !!show.breakReminder;
  const countdown = nowTab && (state === 'idle' || state === 'arming') && !status.offDuty && !!status.armingActive;
  return (timer && !status.paused) || countdown;
}

// Calls `poll` at once and every `ms` while the page is visible (with `ms` 0, only once each time it shows); a
// hidden page stops, and polls at once when it shows again. Returns the stop function. `doc` is the document (its
// visibilityState and visibilitychange).
export function visiblePoll(poll, ms, doc, timers = globalThis) {
  let timer = null;
  let shown = false;
  const run = () => {
    if (shown) return;
    shown = true;
    poll();
    if (ms > 0) timer = timers.setInterval(poll, ms);
  };
  const halt = () => {
    shown = false;
    if (timer === null) return;
    timers.clearInterval(timer);
    timer = null;
  };
  const follow = () => (doc?.visibilityState === 'hidden' ? halt() : run());
  doc?.addEventListener?.('visibilitychange', follow);
  follow();
  return () => {
    doc?.removeEventListener?.('visibilitychange', follow);
    halt();
  };
}

// Whether the poll's `onDistraction` replaces the view's own copy: not within 1.5 s of a "distraction-changed".
export function pollOwnsOffTask(lastEventAt, now) {
  return now - lastEventAt > EVENT_WINS_MS;
}

// The status dot's letter ('' for the neutral dot). `dotFromEvent` is undefined until a "dot-changed" arrived.
export function statusDotLetter({ state, offTask, escalation, dotFromEvent }) {
  if (offTask && escalation === 'strong') return 'r';
  if (state === 'break' || offTask) return 'a';
  if (dotFromEvent !== undefined && dotFromEvent !== null) return String(dotFromEvent);
  if (state === 'active') return 'g';
  return '';
}

// The foreground's name, title and domain, the events' copy first, then the status.
export function activity(fg, status) {
  return {
    name: fg.name || status.currentPage || status.currentApp || '',
    title: fg.title || status.currentTitle || '',
    domain: fg.domain || status.currentDomain || '',
  };
}

// The collapsed pill's text.
export function pillLabel(status, fg) {
  const { name: rawName, domain } = activity(fg, status);
  const name = rawName && isBrowserName(rawName) && domain ? domain : rawName;
  switch (status.state) {
    case 'idle':
    case 'arming':
      return name || 'Watching\u2026';
    case 'active':
    case 'break':
      return name || 'Focus session';
    case 'ended':
      return status.summary ? `${formatSpan(status.summary.durationSecs)} \u00b7 done` : 'Session ended';
    default:
      return '';
  }
}

export function marketingDue(status, answered, tourRunning) {
  return !!(status.signedIn && status.marketingPromptUnshown && !answered && !tourRunning);
}

// While sticky, no timer collapses the panel.
export function isSticky({ status, marketingAnswered, tourRunning }) {
  return !!(
    status.onBreak ||
    status.breakEnforced ||
    !status.signedIn ||
    marketingDue(status, marketingAnswered, tourRunning) ||
    tourRunning
  );
}

// Which sections of the expanded panel show, top to bottom.
export function panelSections({ status, tourRunning, autoEndAnswered, marketingAnswered, settingsOpen }) {
  const due = marketingDue(status, marketingAnswered, tourRunning);
  const signed = !!status.signedIn;
  const enforced = !!status.breakEnforced;
  return {
    signIn: !signed,
    tour: tourRunning,
    endPrompt: !!status.endPrompt && !enforced,
    autoEndOffer: !!status.autoEndOffer && !autoEndAnswered && !status.endPrompt && !enforced && !tourRunning && !due,
    breakReminder: enforced,
    marketing: due,
    header: signed && !enforced && !due,
    body: signed && !enforced && !settingsOpen,
    footer: signed && !enforced,
  };
}

// The window size the view asks for.
export function panelSize({ expanded, tourRunning, contentHeight, win }) {
  if (tourRunning) return { ...SIZES.tour };
  if (!expanded) return { width: SIZES.pill.width, height: win ? SIZES.pill.winHeight : SIZES.pill.height };
  return { width: SIZES.panel.width, height: Math.ceil(contentHeight) + (win ? SIZES.panel.winExtra : 0) };
}

// A height change worth a resize: more than 2 pixels from the last one sent.
export function heightChanged(last, next) {
  return Math.abs(next - last) > 2;
}

// The Now tab --------------------------------------------------------------------------------------------------

// Whole minutes left, at least 1 (seconds rounded up).
export function minutesLeft(secs) {
  return Math.max(1, Math.ceil((Number(secs) || 0) / 60));
}

export function switchCountText(n) {
  return n === 1 ? `${n} off-task switch` : `${n} off-task switches`;
}

export function provenanceLine(source) {
  switch (source) {
    case 'you':
      return 'Marked distraction by you';
    case 'ai':
      return 'Marked distraction by AI';
    case 'builtin':
      return 'Marked distraction by the built-in list';
    default:
      return '';
  }
}

// The argument object of `reclassify` for a value, a work flag and an optional scope.
export function reclassifyArgs(value, work, scope) {
  const site = value.includes('.') && !value.includes(' ');
  return { kind: site ? 'site' : 'app', value, verdict: work ? 'work' : 'distraction', scope: scope || 'site' };
}

// "Mark as work" in the drift panel: the domain, else the app; nothing when neither is known.
export function markAsWorkArgs({ domain, distractionApp, fgName, currentApp }) {
  if (domain) return reclassifyArgs(domain, true);
  const app = distractionApp || fgName || currentApp;
  return app ? reclassifyArgs(app, true) : null;
}

// "Just this page": the domain and path as one page; nothing without a domain.
export function justThisPageArgs(domain, path) {
  if (!domain || !path) return null;
  return reclassifyArgs(`${domain}/${path}`, true, 'page');
}

export function allowBadge(a) {
  return `${truncateLabel(a.key, 24)} allowed ${a.grantedMins} min \u00b7 ${minutesLeft(a.remainingSecs)} min left`;
}

export function unknownSitesText(n) {
  return `${n === 1 ? '1 site' : `${n} sites`} I didn't recognise. They were left alone.`;
}

// A two-click choice: the first click on the armed option only arms it. Returns [next armed flag, fire?].
export function confirmClick(armed) {
  return armed ? [false, true] : [true, false];
}

// Prompts and history ------------------------------------------------------------------------------------------

export function autoEndOfferText(sessionPriorMins) {
  const tail = 'It can end the session on its own from now on and tell you after, instead of asking first.';
  if (sessionPriorMins === null || sessionPriorMins === undefined) {
    return `The last few times Zuvra asked if you were done, you were. ${tail}`;
  }
  return `You usually work about ${formatMinutesSpan(sessionPriorMins * 60)}, and the last few times Zuvra asked if you were done, you were. ${tail}`;
}

// The break reminder's snooze button at a snooze count, with its confirmation and tick.
export function snoozeButton(count, armed, ticked) {
  return {
    label: count === 1 && armed ? 'Click again to confirm' : 'Snooze for 5 minutes',
    size: count >= 2 ? 'half' : count === 1 ? 'small' : 'full',
    disabled: count >= 2 && !ticked,
    showTick: count >= 2,
  };
}

// A click on the snooze button: what to send and the next confirmation and tick.
export function snoozeClick(count, armed, ticked) {
  if (count <= 0) return { send: true, armed: false, ticked };
  if (count === 1) return armed ? { send: true, armed: false, ticked } : { send: false, armed: true, ticked };
  return ticked ? { send: true, armed, ticked: false } : { send: false, armed, ticked };
}

export function historyVerdict(distractionCount) {
  if (distractionCount <= 0) return 'Clean session';
  if (distractionCount <= 3) return 'Some switching';
  return 'Lots of switching';
}

export function gamingFlagText(flag) {
  return flag > 0 ? `Level ${flag}` : 'None';
}

// The guided tour ----------------------------------------------------------------------------------------------

export const TOUR_STEPS = [
  {
    target: 'history',
    title: 'Your past sessions.',
    body: 'Every session is logged here: how long you worked, what pulled you away, and how it ended. Tap any session to expand it.',
  },
  {
    target: 'settings',
    title: 'Make it yours.',
    body: 'Adjust your response mode (Strict, Balanced, or Lenient), break reminder, and your work apps and sites. Changes apply instantly.',
  },
  {
    target: null,
    title: 'Power user tip.',
    body: 'Click the menu-bar icon with a modifier held: \u2325 Option + click to pause, \u2303 Control + click to start or end a session. These work anytime.',
  },
];

// On Linux the tip names the tray icon and the keys there.
export const LINUX_TIP_BODY =
  'Click the tray icon with a modifier held: Alt + click to pause, Ctrl + click to start or end a session. These work anytime.';

export function tourSteps(win, linux = false) {
  if (win) return TOUR_STEPS.slice(0, 2);
  if (linux) return [...TOUR_STEPS.slice(0, 2), { ...TOUR_STEPS[2], body: LINUX_TIP_BODY }];
  return TOUR_STEPS;
}

// The shortcut rows of the settings' reference: the note and the two modifier clicks.
export function shortcutTexts(linux) {
  return linux
    ? { note: 'Click the tray icon with a modifier key held.', option: 'Alt + click', control: 'Ctrl + click' }
    : {
        note: 'Click the menu-bar icon with a modifier key held.',
        option: '\u2325 Option + click',
        control: '\u2303 Control + click',
      };
}

export const TOUR_CARD_WIDTH = 290;
const CARD_GAP = 12;
const EDGE = 8;

// Where the tour's card stands: beside its target's rectangle, or centred without one.
export function tourCardPlacement(rect, cardHeight, winW, winH) {
  const h = cardHeight || 168;
  if (!rect) {
    return { left: Math.max(0, (winW - TOUR_CARD_WIDTH) / 2), top: Math.max(40, (winH - 180) / 2), arrow: null };
  }
  const left = Math.min(Math.max(EDGE, rect.left + rect.width / 2 - TOUR_CARD_WIDTH / 2), winW - TOUR_CARD_WIDTH - EDGE);
  if (rect.bottom + CARD_GAP + h <= winH - EDGE) return { left, top: rect.bottom + CARD_GAP, arrow: 'up' };
  return { left, top: Math.max(EDGE, rect.top - CARD_GAP - h), arrow: 'down' };
}

// The tour mock session of the last step.
export const TOUR_MOCK = {
  elapsed: 754,
  name: 'Google Docs',
  title: 'Project plan',
  domain: 'docs.google.com',
  topApps: [
    { app: 'docs.google.com', secs: 742, isDistraction: false },
    { app: 'github.com', secs: 318, isDistraction: false },
    { app: 'youtube.com', secs: 126, isDistraction: true },
  ],
};

// Updates ------------------------------------------------------------------------------------------------------

export const UPDATE_STATES = ['idle', 'arming', 'ended'];
export const AUTO_CHECK_GAP_MS = 14_400_000;
export const AUTO_CHECK_REPEAT_MS = 900_000;

export function autoCheckDue(lastCheckAt, now) {
  return lastCheckAt === null || now - lastCheckAt >= AUTO_CHECK_GAP_MS;
}

// Download progress: the received bytes, the total and the percent after one updater event.
export function progressStep(p, ev) {
  if (ev.event === 'Started') return { ...p, total: ev.data?.contentLength ?? 0 };
  if (ev.event === 'Progress') {
    const received = p.received + (ev.data?.chunkLength ?? 0);
    const percent = p.total > 0 ? Math.min(100, Math.round((received / p.total) * 100)) : p.percent;
    return { ...p, received, percent };
  }
  if (ev.event === 'Finished') return { ...p, percent: 100 };
  return p;
}

// Settings -----------------------------------------------------------------------------------------------------

export const RESPONSE_MODES = ['strict', 'balanced', 'lenient'];
export const ARM_PRESETS = [1, 3, 5, 10, 15];

export const TIMING_ROWS = [
  { id: 'break', label: 'Break reminder', presets: [0, 20, 30, 45, 60, 90, 120, 180] },
  { id: 'typical', label: 'How long you usually work in one go', presets: [0, 25, 45, 60, 90, 120, 180] },
  { id: 'ask', label: "Ask if you're done after", presets: [0, 20, 30, 45, 60, 90, 120] },
  { id: 'stop', label: 'Stop asking and just end after', presets: [0, 60, 90, 120, 180, 240] },
];

export function presetLabel(rowId, n, status) {
  if (n !== 0) return `${n}m`;
  if (rowId === 'break') return 'Off';
  if (rowId === 'typical') return 'Auto';
  if (rowId === 'ask') return `Auto (${status.learnedAskMins}m)`;
  return `Auto (${status.learnedStopMins}m)`;
}

export function presetActive(rowId, status) {
  if (rowId === 'break') return status.breakMinutes;
  if (rowId === 'typical') return status.typicalSessionMins ?? 0;
  if (rowId === 'ask') return status.endAskMins;
  return status.endStopMins;
}

// The command and arguments of a timing preset.
export function presetCommand(rowId, n) {
  if (rowId === 'break') return ['set_break_minutes', { minutes: n }];
  if (rowId === 'typical') return ['set_typical_session_mins', { mins: n === 0 ? null : n }];
  return ['set_end_override', { which: rowId, minutes: n }];
}

export function classifiedCountText(n) {
  return n === 1 ? '1 site classified' : `${n} sites classified`;
}

export function cacheSourceText(source, ageDays) {
  return `${source === 'ai' ? 'AI' : source} \u00b7 ${ageDays === 0 ? 'today' : `${ageDays}d ago`}`;
}

// The browser warning for a name: the name itself when it is a browser, else ''.
export function browserWarning(name) {
  const n = String(name ?? '').trim();
  return n && isBrowserName(n) ? n : '';
}

// Adds an entry to a list unless it is empty or already listed: the new list, or null when nothing changes.
export function addEntry(list, entry) {
  if (!entry || list.includes(entry)) return null;
  return [...list, entry];
}
