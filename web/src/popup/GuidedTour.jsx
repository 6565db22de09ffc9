// The guided tour: a spotlight on each step's target in the panel, with a card that explains it.
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invokeQuiet } from '../backend.js';
import { Logo } from './controls.jsx';
import { IS_LINUX, IS_WIN, useLatest } from './hooks.js';
import { TOUR_CARD_WIDTH, tourCardPlacement, tourSteps } from './logic.js';

const MEASURE_MS = 250;
const HALO = 6;

function measure(target) {
  if (!target) return null;
  const el = document.querySelector(`[data-tour="${target}"]`);
  if (!el || el.offsetParent === null) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return null;
  return { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
}

export function GuidedTour({ step, onStep, onEnd }) {
  const steps = tourSteps(IS_WIN, IS_LINUX);
  const current = steps[step] ?? steps[steps.length - 1];
  const last = step >= steps.length - 1;
  const [rect, setRect] = useState(null);
  const [cardHeight, setCardHeight] = useState(0);
  const [win, setWin] = useState({ w: window.innerWidth, h: window.innerHeight });
  const card = useRef(null);

  useEffect(() => {
    const update = () => {
      setRect(measure(current.target));
      setWin({ w: window.innerWidth, h: window.innerHeight });
    };
    update();
    const timer = setInterval(update, MEASURE_MS);
    window.addEventListener('resize', update);
    return () => {
      clearInterval(timer);
      window.removeEventListener('resize', update);
    };
  }, [current.target]);

  useLayoutEffect(() => {
    if (card.current) setCardHeight(card.current.offsetHeight);
  });

  // The highlight over the tray icon follows the last step.
  useEffect(() => {
    if (IS_WIN || !last) return undefined;
    invokeQuiet('highlight_menubar_icon');
    return () => invokeQuiet('clear_menubar_highlight');
  }, [last]);

  const next = () => (last ? onEnd(true) : onStep(step + 1));
  const keys = useLatest({ next, skip: () => onEnd(false) });
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'ArrowRight') {
        e.preventDefault();
        keys.current.next();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        keys.current.skip();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // The step's button takes the focus, so that Enter and Tab work from the keyboard too.
  const button = useRef(null);
  useEffect(() => button.current?.focus(), [step]);

  const place = tourCardPlacement(rect, cardHeight, win.w, win.h);
  return createPortal(
    <div class="tour" role="dialog" aria-modal="true" aria-labelledby="tour-title">
      {rect ? (
        <div
          class="tour-spot"
          style={{
            left: `${rect.left - HALO}px`,
            top: `${rect.top - HALO}px`,
            width: `${rect.width + 2 * HALO}px`,
            height: `${rect.height + 2 * HALO}px`,
          }}
        />
      ) : (
        <div class="tour-dim" />
      )}
      <div
        class={`tour-card${place.arrow ? ` arrow-${place.arrow}` : ''}`}
        ref={card}
        style={{ left: `${place.left}px`, top: `${place.top}px`, width: `${TOUR_CARD_WIDTH}px` }}
      >
        {place.arrow && (
          <span
            class="tour-arrow"
            aria-hidden="true"
            style={{ left: `${Math.min(Math.max(12, rect.left + rect.width / 2 - place.left - 6), TOUR_CARD_WIDTH - 24)}px` }}
          />
        )}
        <div class="tour-head">
          <Logo size={16} />
          <span class="tour-count">{`${step + 1} of ${steps.length}`}</span>
        </div>
        <h2 class="tour-title" id="tour-title">
          {current.title}
        </h2>
        <p class="tour-body">{current.body}</p>
        <div class="tour-actions">
          <button type="button" class="link" onClick={() => onEnd(false)}>
            Skip tour
          </button>
          <button type="button" class="btn tour-next" ref={button} onClick={next}>
            {last ? "Got it, let's go" : 'Next'}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
