import { render } from 'preact';
import './base.css';
import { markDocument, pickView } from './router.js';
import { installDragRegions } from './backend.js';
import { PopupPanel } from './views/PopupPanel.jsx';
import { OnboardingWizard } from './views/OnboardingWizard.jsx';
import { BreakOverlayView } from './views/BreakOverlayView.jsx';
import { ToastView } from './views/ToastView.jsx';
import { MenubarHighlightView } from './views/MenubarHighlightView.jsx';

const params = new URLSearchParams(window.location.search);
const view = pickView(params.get('mode'));
markDocument(document, navigator.userAgent, view);
installDragRegions(document);

function Root() {
  switch (view) {
    case 'onboarding':
      return <OnboardingWizard />;
    case 'break-overlay':
      return <BreakOverlayView />;
    case 'toast':
      return <ToastView msg={params.get('msg') ?? ''} />;
    case 'menubar-highlight':
      return <MenubarHighlightView />;
    default:
      return <PopupPanel />;
  }
}

render(<Root />, document.getElementById('root'));
