import { OnboardingAppIcon } from './AppIcon.jsx';
import { SEARCH_TILES, SITE_TILES, customSiteToAdd } from './catalogue.js';
import { Tags, Tile } from './Tile.jsx';

// Step 2: the web sites that count as work, and the search engines that stay neutral.
export function SitesStep({ s, set, onBack, onNext }) {
  const { selectedSites, selectedSearch, customSites, siteInput } = s;
  const addTyped = () => {
    const site = customSiteToAdd(siteInput, customSites, selectedSites);
    if (!site) return;
    set.customSites([...customSites, site]);
    set.siteInput('');
  };
  return (
    <section class="ob-step-body" data-step="2">
      <h2 class="ob-h2">Which sites do you use for work?</h2>
      <p class="ob-hint">
        Pick the websites you work in. Zuvra treats time on these as work, so being on GitHub counts the same as being
        in VS Code. You can add or change these anytime in Settings.
      </p>
      <div class="ob-grid" data-grid="sites">
        {SITE_TILES.map((tile) => (
          <Tile
            key={tile.label}
            icon={<OnboardingAppIcon tile={tile} />}
            label={tile.label}
            sub={tile.shown ?? tile.domain}
            selected={selectedSites.has(tile.domain)}
            onClick={() => set.toggleSite(tile.domain)}
          />
        ))}
      </div>

      <div class="ob-group">Search engines</div>
      <p class="ob-note">Search engines are always neutral — Zuvra watches where you go next, not the search itself.</p>
      <div class="ob-grid" data-grid="search">
        {SEARCH_TILES.map((tile) => (
          <Tile
            key={tile.label}
            icon={<OnboardingAppIcon tile={tile} />}
            label={tile.label}
            sub={tile.domain}
            selected={selectedSearch.has(tile.domain)}
            onClick={() => set.toggleSearch(tile.domain)}
          />
        ))}
      </div>

      <div class="ob-custom">
        <input
          class="ob-input"
          type="text"
          placeholder="Add a work domain, e.g. yourcompany.atlassian.net"
          value={siteInput}
          onInput={(e) => set.siteInput(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && addTyped()}
          data-input="site"
        />
        <button type="button" class="ob-btn" onClick={addTyped}>
          Add
        </button>
      </div>
      <Tags items={customSites} onRemove={(site) => set.customSites(customSites.filter((d) => d !== site))} />

      <div class="ob-actions">
        <button type="button" class="ob-btn" onClick={onBack}>
          ← Back
        </button>
        <button type="button" class="ob-btn ob-btn-main" onClick={onNext}>
          Next →
        </button>
      </div>
      <p class="ob-foot">You can change any of these selections later in Settings.</p>
    </section>
  );
}
