// Small hooks the popup's parts share.
import { useEffect, useRef } from 'preact/hooks';
import { listen } from '../backend.js';
import { isLinuxAgent } from '../onboarding/catalogue.js';

// Subscribes to a back-end event while the component is mounted; the latest handler always runs.
export function useEvent(name, handler) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let unlisten = null;
    let gone = false;
    listen(name, (payload) => ref.current(payload))
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [name]);
}

// Calls `fn(previous)` whenever `value` changes after the first render.
export function useChange(value, fn) {
  const prev = useRef(value);
  useEffect(() => {
    if (prev.current !== value) {
      const was = prev.current;
      prev.current = value;
      fn(was);
    }
  }, [value]);
}

// A ref that always holds the latest value, for timers and listeners.
export function useLatest(value) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export const IS_WIN = typeof navigator !== 'undefined' && navigator.userAgent.includes('Windows');
// A Linux desktop: a tray icon, and the Alt and Ctrl keys.
export const IS_LINUX = typeof navigator !== 'undefined' && isLinuxAgent(navigator.userAgent);
