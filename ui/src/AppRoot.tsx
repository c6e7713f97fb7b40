import { useCallback, useEffect, useState } from "react";
import { DialogHost } from "./components/DialogHost";
import { SidebarLayout } from "./components/SidebarLayout";
import { UpdateDialog } from "./components/UpdateDialog";
import {
  check_for_updates,
  get_desktop_onboarding_done,
  get_session,
  get_vault_path,
  isDesktopApp,
  webLinks,
} from "./lib/commands";
import { DESKTOP_DEV_COMMAND, PREVIEW_EMAIL } from "./lib/config";
import { showAlert } from "./lib/dialogs";
import { errorObjectText } from "./lib/errors";
import { listenEvent } from "./lib/ipc";
import { useThemeStore } from "./lib/theme";
import type { Route, UpdateCheckResult } from "./lib/types";
import { HomeScreen } from "./screens/HomeScreen";
import { ConnectionsScreen } from "./screens/ConnectionsScreen";
import { FeaturesScreen } from "./screens/FeaturesScreen";
import { OnboardingFlow } from "./screens/OnboardingFlow";
import { SettingsScreen } from "./screens/SettingsScreen";
import { SearchScreen } from "./screens/SearchScreen";
import { UploadScreen } from "./screens/UploadScreen";

export function importCompleteText(payload: unknown): string {
  const p = payload && typeof payload === "object" ? (payload as { count?: unknown; note?: unknown }) : {};
  if (p.note !== undefined && p.note !== null) return String(p.note);
  if (typeof p.count === "number") return `Imported ${p.count} file(s) into your vault.`;
  return "Import complete.";
}

export function AppRoot() {
  const theme = useThemeStore();
  const [route, setRoute] = useState<Route>("dashboard");
  const [ready, setReady] = useState(false);
  const [needsOnboarding, setNeedsOnboarding] = useState(true);
  const [email, setEmail] = useState<string | null>(null);
  const [previewMode, setPreviewMode] = useState(false);
  const [checking, setChecking] = useState(false);
  const [updateResult, setUpdateResult] = useState<UpdateCheckResult | null>(null);

  // Resolves true when all three reads succeeded (and were applied), false otherwise.
  const refreshGate = useCallback(async (): Promise<boolean> => {
    try {
      const [session, vaultPath, onboardingDone] = await Promise.all([
        get_session(),
        get_vault_path(),
        get_desktop_onboarding_done(),
      ]);
      setEmail(session?.email ?? null);
      setNeedsOnboarding(!session?.logged_in || !onboardingDone || !vaultPath);
      return true;
    } catch {
      return false;
    }
  }, []);

  useEffect(() => {
    if (!isDesktopApp()) {
      setPreviewMode(true);
      setEmail(PREVIEW_EMAIL);
      setNeedsOnboarding(false);
      setReady(true);
      return;
    }
    refreshGate().finally(() => setReady(true));
    const unlisteners = [
      listenEvent("desktop-auth-complete", () => {
        refreshGate().then((ok) => {
          if (ok) {
            setReady(true);
            setRoute("dashboard");
          }
        });
      }),
      listenEvent("desktop-auth-error", (payload) => {
        console.error("Desktop auth error:", payload);
      }),
      listenEvent("desktop-vault-import-complete", (payload) => {
        void showAlert(importCompleteText(payload));
        setRoute("documents");
      }),
      listenEvent("desktop-vault-import-error", (payload) => {
        void showAlert(typeof payload === "string" && payload ? payload : "Desktop import failed.");
      }),
      listenEvent("desktop-integrations-connected", () => {
        setRoute("connections");
      }),
    ];
    return () => unlisteners.forEach((unlisten) => unlisten());
  }, [refreshGate]);

  const runUpdateCheck = useCallback(async () => {
    setChecking(true);
    setUpdateResult(null);
    try {
      setUpdateResult(await check_for_updates());
    } catch (err) {
      setUpdateResult({
        current_version: "?",
        latest_version: "?",
        update_available: false,
        check_failed: true,
        notes: errorObjectText(err, "Update check failed"),
        download_url: webLinks.download,
      });
    } finally {
      setChecking(false);
    }
  }, []);

  const closeDialog = useCallback(() => {
    setChecking(false);
    setUpdateResult(null);
  }, []);

  const onComplete = useCallback(() => {
    refreshGate().then((ok) => {
      if (ok) {
        setNeedsOnboarding(false);
        setRoute("dashboard");
      }
    });
  }, [refreshGate]);

  const onLogout = useCallback(() => {
    setNeedsOnboarding(true);
    setEmail(null);
  }, []);

  if (!ready) {
    return (
      <div className="center-screen">
        <p className="body-md">Loading Lirvex…</p>
      </div>
    );
  }

  const dialog = (
    <>
      <UpdateDialog checking={checking} result={updateResult} onClose={closeDialog} />
      <DialogHost />
    </>
  );

  if (needsOnboarding) {
    return (
      <>
        <OnboardingFlow themeMode={theme.mode} onThemeChange={theme.setTheme} onComplete={onComplete} />
        {dialog}
      </>
    );
  }

  let screen;
  switch (route) {
    case "dashboard":
      screen = <HomeScreen onNavigate={setRoute} />;
      break;
    case "documents":
      screen = <UploadScreen onNavigate={setRoute} />;
      break;
    case "connections":
      screen = <ConnectionsScreen />;
      break;
    case "search":
      screen = <SearchScreen />;
      break;
    case "features":
      screen = <FeaturesScreen />;
      break;
    case "settings":
      screen = (
        <SettingsScreen
          themeMode={theme.mode}
          onThemeChange={theme.setTheme}
          onCheckUpdates={runUpdateCheck}
          onLogout={onLogout}
        />
      );
      break;
  }

  return (
    <div className="app-frame">
      {previewMode ? (
        <div className="preview-banner" role="note">
          UI preview in browser. Vault, MCP, and auth need the desktop app ({DESKTOP_DEV_COMMAND}).
        </div>
      ) : null}
      <SidebarLayout
        route={route}
        onNavigate={setRoute}
        email={email}
        themeMode={theme.mode}
        onThemeChange={theme.setTheme}
      >
        {screen}
      </SidebarLayout>
      {dialog}
    </div>
  );
}
