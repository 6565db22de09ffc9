// The sign-in panel, shown instead of everything else while nobody is signed in.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, invokeQuiet } from '../backend.js';
import { Logo } from './controls.jsx';
import { useEvent } from './hooks.js';

export const PRIVACY_URL = 'https://zuvra.app/privacy';
export const TERMS_URL = 'https://zuvra.app/terms';
const HOLD_AFTER_ANSWER_MS = 2500;

export const LOCAL_SIGN_IN_NOTE =
  'Zuvra keeps your account on this computer: the sign-in page opens in your browser and signs in the user of this computer.';

export function SignInGate() {
  const [busy, setBusy] = useState(null); // the provider whose sign-in is being opened
  const [error, setError] = useState('');
  // "embedded": the backend runs in the program and its local page signs in this computer's user; "hosted": the
  // providers' buttons. Nothing is offered until it is known.
  const [kind, setKind] = useState(null);
  const hold = useRef(null);
  useEffect(() => () => clearTimeout(hold.current), []);
  useEffect(() => {
    invoke('get_backend_kind').then(
      (k) => setKind(k === 'embedded' ? 'embedded' : 'hosted'),
      () => setKind('hosted'),
    );
  }, []);

  useEvent('auth-error', (p) => {
    clearTimeout(hold.current);
    setError(p?.error || 'Sign-in failed. Try again.');
    setBusy(null);
  });

  const start = (provider) => {
    clearTimeout(hold.current);
    setError('');
    setBusy(provider);
    invoke('start_oauth', { provider }).then(
      () => {
        hold.current = setTimeout(() => setBusy(null), HOLD_AFTER_ANSWER_MS);
      },
      (e) => {
        setError(String(e));
        setBusy(null);
      },
    );
  };

  return (
    <section class="signin" aria-labelledby="signin-title">
      <Logo size={32} />
      <h1 class="signin-title" id="signin-title">
        Sign in to Zuvra
      </h1>
      {kind === 'embedded' && (
        <>
          <p class="note local-sign-in">{LOCAL_SIGN_IN_NOTE}</p>
          <button type="button" class="btn provider local" disabled={busy !== null} onClick={() => start('google')}>
            <span>{busy !== null ? 'Opening browser\u2026' : 'Sign in on this computer'}</span>
          </button>
        </>
      )}
      {kind === 'hosted' && (
        <>
          <button type="button" class="btn provider google" disabled={busy !== null} onClick={() => start('google')}>
            <GoogleMark />
            <span>{busy === 'google' ? 'Opening browser\u2026' : 'Continue with Google'}</span>
          </button>
          <button type="button" class="btn provider apple" disabled={busy !== null} onClick={() => start('apple')}>
            <AppleMark />
            <span>{busy === 'apple' ? 'Opening browser\u2026' : 'Continue with Apple'}</span>
          </button>
        </>
      )}
      {error && (
        <p class="signin-error" role="alert">
          {error}
        </p>
      )}
      <p class="terms">
        By signing up, you agree to our{' '}
        <button type="button" class="link inline" onClick={() => invokeQuiet('open_url', { url: PRIVACY_URL })}>
          Privacy Policy
        </button>{' '}
        and{' '}
        <button type="button" class="link inline" onClick={() => invokeQuiet('open_url', { url: TERMS_URL })}>
          Terms of Service
        </button>
      </p>
    </section>
  );
}

function GoogleMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.5l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.7 17.7 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.5 5.8c4.4-4.1 7.1-10.1 7.1-17.5z" />
      <path fill="#FBBC05" d="M10.5 28.7c-.5-1.4-.8-3-.8-4.7s.3-3.3.8-4.7l-7.8-6C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.8-6z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.5-5.8c-2.1 1.4-4.9 2.3-8.4 2.3-6.3 0-11.6-4.2-13.5-9.9l-7.8 6C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

function AppleMark() {
  return (
    <svg width="14" height="16" viewBox="0 0 17 20" aria-hidden="true">
      <path
        fill="currentColor"
        d="M14.1 10.6c0-2.6 2.1-3.8 2.2-3.9-1.2-1.8-3.1-2-3.7-2-1.6-.2-3.1.9-3.9.9-.8 0-2-.9-3.4-.9C3.6 4.8 2 5.8 1.1 7.4c-1.9 3.2-.5 8 1.3 10.6.9 1.3 1.9 2.7 3.3 2.7 1.3-.1 1.8-.9 3.4-.9s2 .9 3.4.8c1.4 0 2.3-1.3 3.2-2.6 1-1.5 1.4-2.9 1.4-3-.1 0-2.9-1.1-3-4.4zM11.5 3c.7-.9 1.2-2 1.1-3.2-1 0-2.3.7-3 1.6-.7.8-1.2 2-1.1 3.1 1.1.1 2.3-.6 3-1.5z"
      />
    </svg>
  );
}
