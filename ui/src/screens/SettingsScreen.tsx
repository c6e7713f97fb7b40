import { useCallback, useEffect, useState } from "react";
import {
  ChevronDown,
  CloudDownload,
  CloudUpload,
  FolderOpen,
  FolderPlus,
  Loader2,
  LogIn,
  LogOut,
  RefreshCw,
  Trash2,
} from "lucide-react";
import { FeatureList } from "../components/FeatureList";
import { LinkButton } from "../components/LinkButton";
import { PageHeader } from "../components/PageHeader";
import { ProgressBar } from "../components/ProgressBar";
import { ThemeSegment } from "../components/ThemeSegment";
import {
  add_watch_folder,
  cancel_cloud_sync,
  cloud_pull_now,
  cloud_sync_now,
  get_app_version,
  get_session,
  get_vault_path,
  list_watch_folders,
  logout,
  open_lirvex_web,
  remove_watch_folder,
  start_login,
  type WebLinkKey,
} from "../lib/commands";
import { WEB_ORIGIN } from "../lib/config";
import { SESSION_ENDED_HINT, cloudErrorText, errorObjectText, featureErrorText } from "../lib/errors";
import { listenEvent } from "../lib/ipc";
import { useVaultPicker } from "../lib/vaultPicker";
import type { ThemeMode } from "../lib/theme";
import type { SyncProgress } from "../lib/types";

export interface SettingsScreenProps {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onCheckUpdates: () => void;
  onLogout: () => void;
}

const webHost = new URL(WEB_ORIGIN).host;
const CANCELLING = "Cancelling… finishes the current file, then stops.";

const webEntries: [string, WebLinkKey][] = [
  ["Team", "team"],
  ["Integrations", "integrations"],
  ["Help", "help"],
  ["Privacy", "privacy"],
];

export function SettingsScreen({ themeMode, onThemeChange, onCheckUpdates, onLogout }: SettingsScreenProps) {
  const [email, setEmail] = useState<string | null>(null);
  const [sessionEnded, setSessionEnded] = useState(false);
  const [vaultPath, setVaultPath] = useState<string | null>(null);
  const [watchFolders, setWatchFolders] = useState<string[]>([]);
  const [watchError, setWatchError] = useState<string | null>(null);
  const [version, setVersion] = useState("…");
  const [cloudBusy, setCloudBusy] = useState(false);
  const [progress, setProgress] = useState<SyncProgress | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [webOpen, setWebOpen] = useState(false);
  const [signInError, setSignInError] = useState<string | null>(null);

  const readSession = useCallback(async () => {
    const s = await get_session();
    setEmail(s?.email ?? null);
    setSessionEnded(s?.session_ended === true);
  }, []);

  const readWatchFolders = useCallback(async () => {
    const list = await list_watch_folders();
    setWatchFolders(Array.isArray(list) ? list : []);
  }, []);

  useEffect(() => {
    readSession().catch(() => {});
    get_vault_path()
      .then(setVaultPath)
      .catch(() => {});
    readWatchFolders().catch(() => {});
    get_app_version()
      .then(setVersion)
      .catch(() => {});
    return listenEvent("cloud-sync-progress", (payload) => setProgress(payload as SyncProgress));
  }, [readSession, readWatchFolders]);

  const signIn = async () => {
    setSignInError(null);
    try {
      await start_login();
    } catch (err) {
      // As the onboarding shows it: the native text says what is wrong (a refused service address, no browser).
      setSignInError(errorObjectText(err, "Sign-in failed"));
    }
  };

  const signOut = async () => {
    try {
      await logout();
    } catch {
      return;
    }
    onLogout();
  };

  const changeFolder = useVaultPicker({
    onPicked: (picked) => {
      if (picked) setVaultPath(picked.path);
    },
  });

  const addWatch = async () => {
    setWatchError(null);
    try {
      const added = await add_watch_folder();
      if (added) await readWatchFolders();
    } catch (err) {
      // The native refusal ("Not a folder", "That folder is already your vault…") says what to do instead.
      setWatchError(featureErrorText(err, "Could not add the folder"));
    }
  };

  const removeWatch = async (path: string) => {
    setWatchError(null);
    try {
      await remove_watch_folder(path);
    } catch {
      // the list is read again either way
    }
    readWatchFolders().catch(() => {});
  };

  const runCloud = async (start: SyncProgress, run: () => Promise<{ message: string }>) => {
    setCloudBusy(true);
    setResult(null);
    setProgress(start);
    try {
      const answer = await run();
      setResult(answer?.message ?? "");
    } catch (err) {
      const text = cloudErrorText(err);
      setResult(text);
      // The hint points at "Sign in again": read the session again so that button appears now.
      if (text === SESSION_ENDED_HINT) readSession().catch(() => {});
    } finally {
      setCloudBusy(false);
      setProgress(null);
    }
  };

  const upload = () =>
    runCloud({ phase: "start", current: 0, total: 1, percent: 0, message: "Starting upload…" }, cloud_sync_now);
  const download = () =>
    runCloud({ phase: "pull", current: 0, total: 1, percent: 0, message: "Starting download…" }, cloud_pull_now);

  const cancel = () => {
    cancel_cloud_sync().catch(() => {});
    setProgress((p) => (p ? { ...p, message: CANCELLING } : p));
  };

  const signInAgain = (
    <button type="button" className="btn btn-primary" onClick={signIn}>
      <LogIn size={16} aria-hidden="true" />
      Sign in again
    </button>
  );

  return (
    <div className="screen narrow-screen settings-screen">
      <PageHeader title="Settings" description="Account, appearance, vault, and sync." />

      <section className="surface-card section-card">
        <h2 className="headline-sm">Account</h2>
        <p className="body-md">{email ?? "Not signed in"}</p>
        {sessionEnded ? (
          <p className="body-sm notice-box">
            Your sign-in ended, so cloud is paused. Your files on this computer are untouched. Sign in again to turn
            cloud back on.
          </p>
        ) : null}
        <div className="row-wrap">
          {sessionEnded ? signInAgain : null}
          {email ? (
            <button type="button" className="btn btn-outline" onClick={signOut}>
              <LogOut size={16} aria-hidden="true" />
              Sign out
            </button>
          ) : (
            <button type="button" className="btn btn-primary" onClick={signIn}>
              <LogIn size={16} aria-hidden="true" />
              Sign in
            </button>
          )}
        </div>
        {signInError ? (
          <p className="body-sm error-text" role="alert">
            {signInError}
          </p>
        ) : null}
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Appearance</h2>
        <p className="body-sm">Light, dark, or match your system. Also available in the sidebar.</p>
        <div>
          <ThemeSegment mode={themeMode} onChange={onThemeChange} />
        </div>
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Vault folder</h2>
        <p className="body-sm break-anywhere" data-testid="vault-path">
          {vaultPath || "No vault folder selected"}
        </p>
        <div>
          <button type="button" className="btn btn-outline" onClick={changeFolder}>
            <FolderOpen size={16} aria-hidden="true" />
            Change folder
          </button>
        </div>
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Watch folders</h2>
        <p className="body-sm">
          Index folders in place — Lirvex does not copy those files into your vault. New or changed files are picked up
          automatically. Add files still copies into the vault when you want a managed library.
        </p>
        {watchFolders.length === 0 ? (
          <p className="body-sm">No watch folders yet.</p>
        ) : (
          <ul className="watch-list">
            {watchFolders.map((folder) => (
              <li key={folder} data-testid="watch-folder">
                <span className="body-sm break-anywhere">{folder}</span>
                <button type="button" className="btn btn-outline btn-remove" onClick={() => removeWatch(folder)}>
                  <Trash2 size={14} aria-hidden="true" />
                  Remove
                </button>
              </li>
            ))}
          </ul>
        )}
        {watchError ? (
          <p className="body-sm error-text" role="alert">
            {watchError}
          </p>
        ) : null}
        <div>
          <button type="button" className="btn btn-outline" onClick={addWatch}>
            <FolderPlus size={16} aria-hidden="true" />
            Add watch folder
          </button>
        </div>
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Cloud ↔ local</h2>
        {sessionEnded ? (
          <>
            <p className="body-sm">
              Cloud sync is paused because your sign-in ended. Sign in again and both buttons come back.
            </p>
            <div>{signInAgain}</div>
          </>
        ) : (
          <>
            <p className="body-sm">
              Upload sends searchable text (and originals ≤40MB) into your <strong>web Documents</strong> at {webHost} —
              same account as this computer. Download pulls cloud files into <code>_from_cloud/</code> in your vault.
            </p>
            <div className="row-wrap">
              <button type="button" className="btn btn-primary" disabled={cloudBusy} onClick={upload}>
                {cloudBusy ? (
                  <Loader2 size={16} className="spin" aria-hidden="true" />
                ) : (
                  <CloudUpload size={16} aria-hidden="true" />
                )}
                {cloudBusy ? "Working…" : "Upload local → cloud"}
              </button>
              <button type="button" className="btn btn-outline" disabled={cloudBusy} onClick={download}>
                <CloudDownload size={16} aria-hidden="true" />
                Download cloud → local
              </button>
              <button
                type="button"
                className="btn btn-outline"
                disabled={cloudBusy}
                onClick={() => open_lirvex_web("/documents").catch(() => {})}
              >
                Open web Documents
              </button>
            </div>
            {cloudBusy && progress ? (
              <div className="cloud-progress" data-testid="cloud-progress">
                <div className="cloud-progress-line body-sm">
                  <span className="row">
                    <Loader2 size={14} className="spin" aria-hidden="true" />
                    {progress.message}
                  </span>
                  <span>{progress.percent}%</span>
                </div>
                <ProgressBar percent={progress.percent} />
                <div style={{ marginTop: 10 }}>
                  <button type="button" className="btn btn-outline" onClick={cancel}>
                    Cancel
                  </button>
                </div>
              </div>
            ) : null}
            {result ? (
              <p className="body-sm" style={{ marginTop: "0.75rem" }} data-testid="cloud-result">
                {result}
              </p>
            ) : null}
          </>
        )}
      </section>

      <section className="plain-section">
        <h2 className="headline-sm">Optional features</h2>
        <p className="body-sm">Keep the app small. Install extra tools only if you need them. They stay on this computer.</p>
        <FeatureList compact />
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Updates</h2>
        <p className="body-sm">Version {version}</p>
        <div>
          <button type="button" className="btn btn-primary" onClick={onCheckUpdates}>
            <RefreshCw size={16} aria-hidden="true" />
            Check for updates
          </button>
        </div>
        <p className="body-sm" style={{ marginTop: "0.75rem" }}>
          After updating, the next start indexes again whatever this version indexes differently; notes already
          written stay as they are.
        </p>
      </section>

      <section className="surface-card web-card">
        <button type="button" className="web-toggle" aria-expanded={webOpen} onClick={() => setWebOpen((o) => !o)}>
          <span className="headline-sm">On the web</span>
          <ChevronDown size={18} aria-hidden="true" className={webOpen ? "chevron open" : "chevron"} />
        </button>
        {webOpen ? (
          <div className="web-links">
            {webEntries.map(([label, key]) => (
              <LinkButton key={key} link={key} className="btn btn-ghost web-link">
                {label}
              </LinkButton>
            ))}
          </div>
        ) : null}
      </section>
    </div>
  );
}
