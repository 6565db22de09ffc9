// A pulsing ring over the tray icon; its window lets every click through.
export function MenubarHighlightView() {
  return <div class="mb-ring" data-view="menubar-highlight" />;
}
