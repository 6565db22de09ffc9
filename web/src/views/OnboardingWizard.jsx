// The onboarding wizard. For now its title only.
export function OnboardingWizard() {
  return (
    <div class="onboarding" data-view="onboarding">
      <h1>Welcome to Zuvra</h1>
    </div>
  );
}
