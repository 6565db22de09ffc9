// Updates: the automatic and manual checks, the banner at the top of the Now tab, download, install and restart.
import { useEffect, useRef, useState } from 'preact/hooks';
import { checkForUpdate, invoke, relaunch } from '../backend.js';
import { IS_LINUX, useLatest } from './hooks.js';
import { AUTO_CHECK_REPEAT_MS, UPDATE_STATES, autoCheckDue, progressStep } from './logic.js';

export const DISMISSED_KEY = 'zuvra_update_dismissed';
// Linux has no update feed of ours: Zuvra is updated by whatever installed it.
export const SELF_UPDATES = !IS_LINUX;
export const INSTALLER_UPDATES_NOTE = 'Updates come from the way Zuvra was installed, such as your package manager.';

function dismissed() {
  try {
    return sessionStorage.getItem(DISMISSED_KEY);
  } catch {
    return null;
  }
}

// The update state of the panel, checked automatically while `state` is idle, arming or ended.
export function useUpdates(state) {
  const [banner, setBanner] = useState(null); // {version, phase: available|downloading|ready, progress}
  const [note, setNote] = useState('');
  const remembered = useRef(null);
  const lastAuto = useRef(null);

  const check = async (manual) => {
    if (manual) setNote('Checking\u2026');
    let update;
    try {
      update = await checkForUpdate();
    } catch {
      if (manual) setNote("Couldn't reach the update server. Try again later.");
      return;
    }
    if (update && update.version) {
      if (!manual && update.version === dismissed()) {
        setNote('');
        return;
      }
      remembered.current = update;
      setBanner({ version: update.version, phase: 'available', progress: 0 });
      if (manual) setNote(`Zuvra ${update.version} is ready to install.`);
    } else {
      remembered.current = null;
      setBanner(null);
      if (manual) setNote("You're on the latest version.");
    }
  };
  const checkRef = useLatest(check);

  useEffect(() => {
    if (!SELF_UPDATES || !UPDATE_STATES.includes(state)) return undefined;
    const tryAuto = () => {
      const now = Date.now();
      if (!autoCheckDue(lastAuto.current, now)) return;
      lastAuto.current = now;
      checkRef.current(false);
    };
    tryAuto();
    const timer = setInterval(tryAuto, AUTO_CHECK_REPEAT_MS);
    return () => clearInterval(timer);
  }, [state]);

  const updateNow = async () => {
    const update = remembered.current;
    if (!update) return;
    setBanner((b) => b && { ...b, phase: 'downloading', progress: 0 });
    await invoke('prepare_for_update').catch(() => {});
    let p = { total: 0, received: 0, percent: 0 };
    try {
      await update.downloadAndInstall((ev) => {
        p = progressStep(p, ev);
        const percent = p.percent;
        setBanner((b) => b && { ...b, progress: percent });
      });
      setBanner((b) => b && { ...b, phase: 'ready', progress: 100 });
    } catch {
      setBanner((b) => b && { ...b, phase: 'available' });
      setNote('Update failed to download. Try again later.');
    }
  };

  const later = () => {
    try {
      if (banner) sessionStorage.setItem(DISMISSED_KEY, banner.version);
    } catch {
      // the banner hides all the same
    }
    setBanner(null);
  };

  return {
    banner,
    note,
    checkManual: () => check(true),
    updateNow,
    later,
    restart: () => relaunch().catch(() => {}),
  };
}

export function UpdateBanner({ update }) {
  const { banner } = update;
  if (!banner) return null;
  return (
    <div class="update-banner" role="status">
      {banner.phase === 'available' && (
        <>
          <span>{`Zuvra ${banner.version} is available.`}</span>
          <div class="btn-row">
            <button type="button" class="btn small update-now" onClick={update.updateNow}>
              Update now
            </button>
            <button type="button" class="btn small ghost" onClick={update.later}>
              Later
            </button>
          </div>
        </>
      )}
      {banner.phase === 'downloading' && (
        <>
          <span>{`Downloading Zuvra ${banner.version}\u2026`}</span>
          <div
            class="progress"
            role="progressbar"
            aria-valuemin="0"
            aria-valuemax="100"
            aria-valuenow={String(banner.progress)}
          >
            <div class="progress-fill" style={{ width: `${banner.progress}%` }} />
          </div>
        </>
      )}
      {banner.phase === 'ready' && (
        <>
          <span>{`Zuvra ${banner.version} is ready. Restart to apply?`}</span>
          <div class="btn-row">
            <button type="button" class="btn small update-now" onClick={update.restart}>
              Restart now
            </button>
            <button type="button" class="btn small ghost" onClick={update.later}>
              On next launch
            </button>
          </div>
        </>
      )}
    </div>
  );
}
