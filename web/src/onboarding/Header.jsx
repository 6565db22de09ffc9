const STEPS = [1, 2, 3];

// The logo, the title and the three numbered steps: finished ones show a green check, the current one stands out.
export function Header({ step }) {
  return (
    <header class="ob-header">
      <img class="ob-logo" src="/icons/128x128.png" alt="" draggable={false} />
      <h1 class="ob-title">Welcome to Zuvra</h1>
      <ol class="ob-steps" aria-label={`Step ${step} of 3`}>
        {STEPS.map((n) => (
          <li key={n} class="ob-step-item">
            {n > 1 && <span class={`ob-step-line${n <= step ? ' is-done' : ''}`} />}
            <span
              class={`ob-step${n < step ? ' is-done' : ''}${n === step ? ' is-current' : ''}`}
              aria-current={n === step ? 'step' : undefined}
            >
              {n < step ? '✓' : n}
            </span>
          </li>
        ))}
      </ol>
    </header>
  );
}
