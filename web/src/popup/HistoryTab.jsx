// The History tab: the past sessions, each row opening its details.
import { useState } from 'preact/hooks';
import { formatHistoryWhen, formatSpan } from '../format.js';
import { gamingFlagText, historyVerdict } from './logic.js';

export function HistoryTab({ rows }) {
  const [openId, setOpenId] = useState(null);
  // null: the stored sessions could not be read (a damaged file), which is not the same as having none.
  if (rows === null) {
    return (
      <div class="history-empty" role="alert">
        Your past sessions cannot be read right now.
      </div>
    );
  }
  if (!rows.length) return <div class="history-empty">No sessions yet. Get to work.</div>;
  return (
    <ul class="history" aria-label="Past sessions">
      {rows.map((r) => {
        const open = openId === r.id;
        return (
          <li key={r.id}>
            <button
              type="button"
              class={`history-row${open ? ' open' : ''}`}
              aria-expanded={open ? 'true' : 'false'}
              onClick={() => setOpenId(open ? null : r.id)}
            >
              <span class="col">
                <span class="when">{formatHistoryWhen(r.startedAt)}</span>
                <span class="verdict">{historyVerdict(r.distractionCount)}</span>
              </span>
              <span class="col right">
                <span class="span">{formatSpan(r.workSecs)}</span>
                <span class="dist">{`${r.distractionCount} dist.`}</span>
              </span>
            </button>
            {open && (
              <dl class="history-detail">
                <div class="row">
                  <dt class="row-label">Focus mode</dt>
                  <dd class="row-value">{r.focusMode ? 'On' : 'Off'}</dd>
                </div>
                <div class="row">
                  <dt class="row-label">Gaming flags</dt>
                  <dd class="row-value">{gamingFlagText(r.gamingFlag)}</dd>
                </div>
                {r.topDistractions?.length > 0 && (
                  <div class="row">
                    <dt class="row-label">Top distractions</dt>
                    <dd class="row-value">{r.topDistractions.join(', ')}</dd>
                  </div>
                )}
              </dl>
            )}
          </li>
        );
      })}
    </ul>
  );
}
