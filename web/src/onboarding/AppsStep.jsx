import { useRef } from 'preact/hooks';
import { invoke } from '../backend.js';
import { isBrowserName } from '../format.js';
import { OnboardingAppIcon } from './AppIcon.jsx';
import { suggestedTiles } from './catalogue.js';
import { Tags, Tile } from './Tile.jsx';

function RecentIcon({ app }) {
  if (app.icon) return <img class="ob-icon" src={app.icon} alt="" draggable={false} />;
  return <span class="ob-icon ob-letter">{Array.from(app.name)[0] ?? ''}</span>;
}

// Step 1: the desktop applications that count as work.
export function AppsStep({ s, set, onNext }) {
  const searchSeq = useRef(0);
  const { recent, installed, windows, selectedApps, customApps, appInput, suggestions, warning } = s;
  const suggested = suggestedTiles(recent, installed, windows);

  const clearEntry = () => {
    searchSeq.current += 1;
    set.appInput('');
    set.suggestions([]);
  };
  const onInput = (e) => {
    const text = e.currentTarget.value;
    const trimmed = text.trim();
    set.appInput(text);
    set.warning(isBrowserName(trimmed) ? trimmed : '');
    const seq = ++searchSeq.current;
    if (trimmed.length < 2) {
      set.suggestions([]);
      return;
    }
    invoke('search_installed_apps', { query: trimmed })
      .then((names) => seq === searchSeq.current && set.suggestions(Array.isArray(names) ? names : []))
      .catch(() => seq === searchSeq.current && set.suggestions([]));
  };
  const takeSuggestion = (e, name) => {
    e.preventDefault(); // the input keeps its focus
    if (!customApps.includes(name)) set.customApps([...customApps, name]);
    clearEntry();
    set.warning(isBrowserName(name) ? name : '');
  };
  const addTyped = () => {
    const name = appInput.trim();
    if (name && !customApps.includes(name)) set.customApps([...customApps, name]);
    clearEntry();
    if (!isBrowserName(name)) set.warning('');
  };

  return (
    <section class="ob-step-body" data-step="1">
      <h2 class="ob-h2">Which desktop apps do you use for work?</h2>
      <p class="ob-hint">
        Native apps only here. <b>Browser sites (Google Docs, GitHub, etc.) come on the next page →</b> This step is
        optional — you can skip straight to websites.
      </p>

      {recent.length > 0 && (
        <>
          <div class="ob-group">Your recent apps</div>
          <div class="ob-grid" data-grid="recent">
            {recent.map((app) => (
              <Tile
                key={app.name}
                icon={<RecentIcon app={app} />}
                label={app.name}
                selected={selectedApps.has(app.name)}
                onClick={() => set.toggleApp(app.name)}
              />
            ))}
          </div>
          <div class="ob-group">Suggested</div>
        </>
      )}
      <div class="ob-grid" data-grid="suggested">
        {suggested.map(({ tile, dimmed }) => (
          <Tile
            key={tile.osKey}
            icon={<OnboardingAppIcon tile={tile} />}
            label={tile.label}
            selected={selectedApps.has(tile.osKey)}
            dimmed={dimmed}
            onClick={() => set.toggleApp(tile.osKey)}
          />
        ))}
      </div>

      <div class="ob-custom">
        <div class="ob-input-wrap">
          <input
            class="ob-input"
            type="text"
            placeholder="Add another app…"
            value={appInput}
            onInput={onInput}
            onKeyDown={(e) => e.key === 'Enter' && addTyped()}
            data-input="app"
          />
          {suggestions.length > 0 && (
            <ul class="ob-suggestions" role="listbox">
              {suggestions.map((name) => (
                <li key={name} role="option" class="ob-suggestion" onMouseDown={(e) => takeSuggestion(e, name)}>
                  {name}
                </li>
              ))}
            </ul>
          )}
        </div>
        <button type="button" class="ob-btn" onClick={addTyped}>
          Add
        </button>
      </div>
      {warning && (
        <div class="ob-warning" role="alert">
          <span class="ob-warning-mark">⚠</span>
          <span>
            <b>{warning}</b> is a browser — adding it means any site you visit counts as productive. In the next step
            you can add specific work sites instead for more control.
          </span>
        </div>
      )}
      <Tags items={customApps} onRemove={(name) => set.customApps(customApps.filter((n) => n !== name))} />

      <div class="ob-actions">
        <button type="button" class="ob-btn ob-btn-main" onClick={onNext}>
          Next: pick your work websites →
        </button>
      </div>
      <p class="ob-foot">On the next page you'll choose browser sites like Google Docs, GitHub, Notion, and search engines.</p>
    </section>
  );
}
