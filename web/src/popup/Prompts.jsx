// The questions above the panel's header: the end of the session, the offer to stop asking, the break reminder
// and the first-sign-in opt-ins.
import { useState } from 'preact/hooks';
import { invoke, invokeQuiet } from '../backend.js';
import { formatSpan } from '../format.js';
import { autoEndOfferText, snoozeButton, snoozeClick } from './logic.js';

export function EndPromptModal({ shownElapsed }) {
  return (
    <section class="modal" aria-labelledby="end-prompt-head">
      <div class="modal-title">{`You've been working for ${formatSpan(shownElapsed)}.`}</div>
      <h2 class="modal-head" id="end-prompt-head">
        Are you done?
      </h2>
      <p class="modal-text">
        Zuvra has not seen you working for a while. If you have finished, it will stop counting and unblock everything.
      </p>
      <div class="modal-actions">
        <button type="button" class="btn primary" onClick={() => invokeQuiet('resolve_end_prompt', { end: true })}>
          Yes, end the session
        </button>
        <button type="button" class="btn" onClick={() => invokeQuiet('resolve_end_prompt', { end: false })}>
          Still working
        </button>
      </div>
    </section>
  );
}

export function AutoEndOfferModal({ sessionPriorMins, onAnswer }) {
  const answer = (accept) => {
    onAnswer();
    invokeQuiet('resolve_auto_end_offer', { accept });
  };
  return (
    <section class="modal" aria-labelledby="auto-end-head">
      <h2 class="modal-head" id="auto-end-head">
        Want Zuvra to stop asking?
      </h2>
      <p class="modal-text">{autoEndOfferText(sessionPriorMins)}</p>
      <div class="modal-actions">
        <button type="button" class="btn primary" onClick={() => answer(true)}>
          Yes, end it for me
        </button>
        <button type="button" class="btn" onClick={() => answer(false)}>
          Keep asking
        </button>
      </div>
      <p class="small-print">
        {'You can change this in Settings, and if you ever answer "still working" it goes back to asking on its own.'}
      </p>
    </section>
  );
}

export function EnforcedBreakModal({ shownElapsed, snoozeCount }) {
  const [armed, setArmed] = useState(false);
  const [ticked, setTicked] = useState(false);
  const look = snoozeButton(snoozeCount, armed, ticked);
  const click = () => {
    const next = snoozeClick(snoozeCount, armed, ticked);
    setArmed(next.armed);
    setTicked(next.ticked);
    if (next.send) invokeQuiet('snooze_break');
  };
  return (
    <section class="modal break-modal" aria-labelledby="break-head">
      <div class="modal-title">{`You've been working for ${formatSpan(shownElapsed)}.`}</div>
      <h2 class="modal-head" id="break-head">
        Time for a break.
      </h2>
      <button type="button" class="btn break-main wide" onClick={() => invokeQuiet('take_break')}>
        Step away for 5 minutes
      </button>
      <p class="note">Locks your screen for 5 minutes. All tabs and apps will be suspended.</p>
      {look.showTick && (
        <label class="check">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.currentTarget.checked)} />
          <span>I understand I should take a break</span>
        </label>
      )}
      <button type="button" class={`btn snooze snooze-${look.size}`} disabled={look.disabled} onClick={click}>
        {look.label}
      </button>
      <p class="small-print">Delays this reminder by 5 minutes.</p>
    </section>
  );
}

export function MarketingPrompt({ onAnswer }) {
  const [updates, setUpdates] = useState(false);
  const [share, setShare] = useState(false);
  const go = () => {
    onAnswer();
    invoke('record_marketing_opt_in', { optIn: updates }).catch(() => {});
    invokeQuiet('set_share_classifications', { enabled: share });
    invoke('ack_marketing_prompt').catch(() => {});
  };
  return (
    <section class="modal marketing" aria-labelledby="marketing-head">
      <h2 class="modal-head" id="marketing-head">
        {"You're in."}
      </h2>
      <p class="modal-text">
        Zuvra now runs quietly in the background. Essential e-mails about your account come anyway; would you like the
        occasional extra?
      </p>
      <label class="check">
        <input type="checkbox" checked={updates} onChange={(e) => setUpdates(e.currentTarget.checked)} />
        <span>Send me occasional product updates and tips</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={share} onChange={(e) => setShare(e.currentTarget.checked)} />
        <span>
          Help improve Zuvra by anonymously sharing which sites get classified
          <span class="sub">Only the site or app and its category, never linked to you or your account. Desktop only.</span>
        </span>
      </label>
      <p class="small-print">
        Zuvra keeps a count of how many sites and apps you classify, linked to your account, for product metrics. The
        count never includes which ones.
      </p>
      <button type="button" class="btn primary wide" onClick={go}>
        Continue
      </button>
    </section>
  );
}
