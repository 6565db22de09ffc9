import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../backend.js';
import { AppsStep } from '../onboarding/AppsStep.jsx';
import { FinishStep } from '../onboarding/FinishStep.jsx';
import { Header } from '../onboarding/Header.jsx';
import { SitesStep } from '../onboarding/SitesStep.jsx';
import { finishLists, isLinuxAgent, isWindowsAgent, toggled } from '../onboarding/catalogue.js';
import '../onboarding/onboarding.css';

const AGENT = globalThis.navigator?.userAgent;
// The Mac-only catalogue tiles are not offered on Windows and Linux.
const NOT_MAC = isWindowsAgent(AGENT) || isLinuxAgent(AGENT);

// The onboarding window: three steps of choices, all kept here and sent together by the last button. The program
// closes the window once they are stored.
export function OnboardingWizard() {
  const [step, setStep] = useState(1);
  const [typical, setTypical] = useState(null);
  const [selectedApps, setSelectedApps] = useState(() => new Set());
  const [customApps, setCustomApps] = useState([]);
  const [appInput, setAppInput] = useState('');
  const [suggestions, setSuggestions] = useState([]);
  const [warning, setWarning] = useState('');
  const [installed, setInstalled] = useState([]);
  const [recent, setRecent] = useState([]);
  const [selectedSites, setSelectedSites] = useState(() => new Set());
  const [customSites, setCustomSites] = useState([]);
  const [siteInput, setSiteInput] = useState('');
  const [selectedSearch, setSelectedSearch] = useState(() => new Set());
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    invoke('scan_installed_apps')
      .then((names) => live && setInstalled(Array.isArray(names) ? names.map((n) => String(n).toLowerCase()) : []))
      .catch(() => {});
    invoke('scan_top_apps')
      .then((apps) => live && setRecent(Array.isArray(apps) ? apps.filter((a) => a && typeof a.name === 'string') : []))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const s = {
    recent, installed, windows: NOT_MAC, selectedApps, customApps, appInput, suggestions, warning,
    selectedSites, customSites, siteInput, selectedSearch,
  };
  const set = {
    toggleApp: (name) => setSelectedApps((cur) => toggled(cur, name)),
    toggleSite: (domain) => setSelectedSites((cur) => toggled(cur, domain)),
    toggleSearch: (domain) => setSelectedSearch((cur) => toggled(cur, domain)),
    customApps: setCustomApps,
    appInput: setAppInput,
    suggestions: setSuggestions,
    warning: setWarning,
    customSites: setCustomSites,
    siteInput: setSiteInput,
  };

  const start = async () => {
    if (saving) return;
    const lists = finishLists({ selectedApps, customApps, selectedSites, customSites, selectedSearch });
    setSaving(true);
    if (typical !== null) {
      try {
        await invoke('set_typical_session_mins', { mins: typical });
      } catch {
        // the finish goes on without it
      }
    }
    try {
      await invoke('complete_onboarding', lists);
    } catch (e) {
      console.error('complete_onboarding failed:', e);
      setSaving(false);
    }
  };

  return (
    <div class="ob-page" data-view="onboarding">
      <div class="ob-card">
        <Header step={step} />
        {step === 1 && <AppsStep s={s} set={set} onNext={() => setStep(2)} />}
        {step === 2 && <SitesStep s={s} set={set} onBack={() => setStep(1)} onNext={() => setStep(3)} />}
        {step === 3 && (
          <FinishStep typical={typical} onTypical={setTypical} saving={saving} onBack={() => setStep(2)} onStart={start} />
        )}
      </div>
    </div>
  );
}
