import { TYPICAL_MINUTES, typicalLabel } from './catalogue.js';

// Step 3: the phone app, the usual length of a work session, and the button that starts everything.
export function FinishStep({ typical, onTypical, saving, onBack, onStart }) {
  return (
    <section class="ob-step-body" data-step="3">
      <h2 class="ob-h2">Zuvra on your phone</h2>
      <p class="ob-hint">
        Zuvra for iPhone is free with your account. During a focus session it quietly closes the distracting apps on
        your phone too, so the one screen you can always reach doesn't undo your work. It is with Apple for review;
        you'll get it here the day it's out.
      </p>

      <h2 class="ob-h2">How long do you usually work in one go?</h2>
      <p class="ob-hint">
        Zuvra uses this to decide when to check whether you have finished. Skip it and Zuvra works it out from your
        own sessions instead.
      </p>
      <div class="ob-lengths" data-grid="lengths">
        {TYPICAL_MINUTES.map((mins) => (
          <button
            type="button"
            key={mins}
            class={`ob-length${typical === mins ? ' is-on' : ''}`}
            aria-pressed={typical === mins}
            onClick={() => onTypical(typical === mins ? null : mins)}
          >
            {typicalLabel(mins)}
          </button>
        ))}
      </div>

      <div class="ob-actions">
        <button type="button" class="ob-btn" onClick={onBack}>
          ← Back
        </button>
        <button type="button" class="ob-btn ob-btn-main" disabled={saving} onClick={onStart}>
          {saving ? 'Starting…' : 'Start Zuvra'}
        </button>
      </div>
      <p class="ob-foot">Zuvra opens when you log in, so it is watching from the start. You can turn that off in Settings.</p>
    </section>
  );
}
