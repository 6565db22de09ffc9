import { useEffect, useState } from 'preact/hooks';
import { dragRegion, listen } from '../backend.js';

// The popup panel. For now its collapsed pill with the current activity.
export function PopupPanel() {
  const [name, setName] = useState('');
  useEffect(() => {
    let unlisten = null;
    let gone = false;
    listen('fg-changed', (p) => setName(p?.display || p?.app || ''))
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);
  return (
    <div class="pill" data-view="popup" {...dragRegion}>
      <span class="dot" />
      <span class="label">{name || 'Watching\u2026'}</span>
    </div>
  );
}
