import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../backend.js';
import { formatMinSec } from '../format.js';

const POLL_MS = 500;

// The enforced break's full-screen overlay: a countdown polled from the back end.
export function BreakOverlayView() {
  const [remaining, setRemaining] = useState(null);
  useEffect(() => {
    let live = true;
    const poll = () =>
      invoke('get_break_remaining')
        .then((secs) => live && setRemaining(secs))
        .catch(() => {});
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return (
    <div class="break-overlay" data-view="break-overlay">
      <div class="column">
        <svg width="64" height="64" viewBox="0 0 44 44" aria-hidden="true">
          <circle cx="22" cy="22" r="20" fill="none" stroke="#fff" stroke-width="3" opacity="0.9" />
          <circle cx="22" cy="22" r="7" fill="#fdba74" />
        </svg>
        <div class="countdown">{remaining === null ? '5:00' : formatMinSec(remaining)}</div>
        <div class="headline">Take a break.</div>
        <div class="subline">Your work will be here.</div>
      </div>
    </div>
  );
}
