// One choice of a wizard grid: a picture, a label, an optional second line and a check mark when chosen.
export function Tile({ icon, label, sub, selected, dimmed, onClick }) {
  const cls = ['ob-tile', selected && 'is-on', dimmed && 'is-dim'].filter(Boolean).join(' ');
  return (
    <button type="button" class={cls} onClick={onClick} aria-pressed={selected} data-tile={label}>
      <span class="ob-tile-icon">{icon}</span>
      <span class="ob-tile-label">{label}</span>
      {sub && <span class="ob-tile-sub">{sub}</span>}
      {selected && <span class="ob-check">✓</span>}
    </button>
  );
}

// Typed entries with a × that removes each.
export function Tags({ items, onRemove }) {
  if (items.length === 0) return null;
  return (
    <div class="ob-tags">
      {items.map((item) => (
        <span class="ob-tag" key={item}>
          {item}
          <button type="button" class="ob-tag-x" aria-label={`Remove ${item}`} onClick={() => onRemove(item)}>
            ×
          </button>
        </span>
      ))}
    </div>
  );
}
