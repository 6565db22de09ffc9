// Small controls of the popup: the switch, a row of presets, a divider and the logo.

// An on/off switch. `on` null means the value is not read yet: the switch shows a loading state and cannot be used.
// A `disabled` switch shows its state and cannot be used.
export function Switch({ on, label, onClick, title, id, disabled = false }) {
  const loading = on === null || on === undefined;
  return (
    <button
      type="button"
      role="switch"
      id={id}
      class={`switch${on ? ' on' : ''}${loading ? ' loading' : ''}${disabled ? ' disabled' : ''}`}
      aria-checked={loading ? 'mixed' : on ? 'true' : 'false'}
      aria-busy={loading ? 'true' : undefined}
      aria-label={label}
      title={title}
      disabled={loading || disabled}
      onClick={onClick}
    >
      <span class="knob" aria-hidden="true" />
    </button>
  );
}

// A labelled row with a switch at the right.
export function SwitchRow({ label, on, onClick, title, disabled = false }) {
  return (
    <div class={`row switch-row${disabled ? ' disabled' : ''}`}>
      <span class="row-label">{label}</span>
      <Switch on={on} label={label} onClick={onClick} title={title} disabled={disabled} />
    </div>
  );
}

// A group of preset buttons; the active one is pressed.
export function Presets({ label, items, active, onPick }) {
  return (
    <div class="presets" role="group" aria-label={label}>
      {items.map(({ value, text }) => (
        <button
          type="button"
          key={String(value)}
          class={`preset${value === active ? ' on' : ''}`}
          aria-pressed={value === active ? 'true' : 'false'}
          onClick={() => onPick(value)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function Divider() {
  return <div class="divider" role="separator" />;
}

export function Logo({ size = 16 }) {
  return <img class="logo" src="/icons/32x32.png" width={size} height={size} alt="" draggable={false} />;
}
