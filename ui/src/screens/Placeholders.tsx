// Screens whose own content comes later. Each keeps the name, route and properties the shell uses,
// so navigation is complete today.

import { PageHeader } from "../components/PageHeader";
import { ThemeSegment } from "../components/ThemeSegment";
import logo from "../assets/newicon.png";
import type { ThemeMode } from "../lib/theme";

function Pending({ title, description }: { title: string; description: string }) {
  return (
    <div className="screen">
      <PageHeader title={title} description={description} />
      <div className="surface-card placeholder-card body-md muted">This screen is not built yet.</div>
    </div>
  );
}

export function ConnectionsScreen() {
  return <Pending title="Connections" description="Connect Cursor, Claude Desktop or Claude Code to your vault." />;
}

export function FeaturesScreen() {
  return <Pending title="Features" description="Optional packs for video, audio, text in images and photos." />;
}

export interface SettingsScreenProps {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onCheckUpdates: () => void;
  onLogout: () => void;
}

export function SettingsScreen({ themeMode, onThemeChange }: SettingsScreenProps) {
  return (
    <div className="screen">
      <PageHeader title="Settings" description="Vault, account, cloud backup and updates." />
      <div className="surface-card placeholder-card stack" style={{ gap: 12 }}>
        <span className="font-label muted">Appearance</span>
        <div>
          <ThemeSegment mode={themeMode} onChange={onThemeChange} />
        </div>
        <span className="body-md muted">The rest of this screen is not built yet.</span>
      </div>
    </div>
  );
}

export interface OnboardingFlowProps {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onComplete: () => void;
}

export function OnboardingFlow({ themeMode, onThemeChange, onComplete }: OnboardingFlowProps) {
  return (
    <div className="onboarding">
      <img src={logo} alt="" />
      <div>
        <h1 className="headline-md" style={{ margin: 0 }}>
          Welcome to Lirvex
        </h1>
        <p className="body-md muted" style={{ margin: "0.5rem 0 0" }}>
          Sign-in and vault set-up will guide you here. Until then you can go straight to the app.
        </p>
      </div>
      <button type="button" className="btn btn-primary" onClick={onComplete}>
        Continue to Lirvex
      </button>
      <ThemeSegment mode={themeMode} onChange={onThemeChange} />
    </div>
  );
}
