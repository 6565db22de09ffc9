// Which view a window shows, from its `mode` query parameter (exact, case-sensitive). A tour window, an unknown
// mode and no mode all show the popup panel.
export const VIEWS = {
  onboarding: 'onboarding',
  'break-overlay': 'break-overlay',
  toast: 'toast',
  'menubar-highlight': 'menubar-highlight',
};

export function pickView(mode) {
  return Object.hasOwn(VIEWS, mode ?? '') ? VIEWS[mode] : 'popup';
}

// The page's start, before rendering: the Windows marker and the highlight's transparent page (the popup's and the
// toast's clear page is set before the first paint, by public/see-through.js).
export function markDocument(doc, userAgent, view) {
  if (userAgent.includes('Windows')) doc.documentElement.classList.add('win');
  if (view === 'menubar-highlight') {
    doc.documentElement.classList.add('mb-highlight');
    doc.body.classList.add('mb-highlight');
  }
}
