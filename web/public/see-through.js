// Runs before the page first paints (a plain script in the head): the pages of the see-through windows, the popup
// and the toast, start clear, so that no frame of the dark page is ever drawn around their rounded shapes (a window
// without a compositor keeps the shape of its first frames, and one with a compositor may keep their pixels). The
// modes are the router's (src/router.js): every mode but these three shows the popup panel, or the toast.
{
  const mode = new URLSearchParams(window.location.search).get('mode');
  if (!['onboarding', 'break-overlay', 'menubar-highlight'].includes(mode)) {
    document.documentElement.classList.add('see-through');
  }
}
