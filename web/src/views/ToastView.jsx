// A short message near the top right of the screen; the back end opens and closes its window.
export function ToastView({ msg }) {
  return (
    <div class="toast-layer" data-view="toast">
      <div class="toast-pill">{msg}</div>
    </div>
  );
}
