import { useState } from "react";
import { install_desktop_update, open_external_url, webLinks } from "../lib/commands";
import { WEB_ORIGIN } from "../lib/config";
import { splitDetails } from "../lib/details";
import { failureText } from "../lib/ipc";
import { useModalFocus } from "../lib/modalFocus";
import { extraDetail } from "../lib/progress";
import type { UpdateCheckResult } from "../lib/types";
import {
  UPDATE_START,
  checkUpdater,
  downloadAndInstall,
  nextUpdateProgress,
  restartApp,
  type UpdateProgress,
} from "../lib/updater";
import { FailureDetail } from "./FailureDetail";
import { ProgressBar } from "./ProgressBar";

interface UpdateDialogProps {
  checking: boolean;
  result: UpdateCheckResult | null;
  onClose: () => void;
}

export function downloadAddress(result: UpdateCheckResult | null): string {
  const url = result?.download_url ?? "";
  return url.startsWith("http") ? url : webLinks.download;
}

export function restartFailedText(version: string): string {
  return `Version ${version} is installed, but Lirvex could not restart by itself. Quit Lirvex and open it again to use the new version.`;
}

// The restart was asked for and answered; the process is replaced once it happens.
export function restartingText(version: string): string {
  return `Version ${version} is installed. Lirvex is restarting; if it does not open again, open it yourself.`;
}

interface Outcome {
  message: string;
  detail: string | null;
}

export function UpdateDialog({ checking, result, onClose }: UpdateDialogProps) {
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress>(UPDATE_START);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  // The version installed in place by this dialog: nothing is left to update until the restart.
  const [installed, setInstalled] = useState<string | null>(null);
  const open = checking || result !== null;
  // While a run is in progress the dialog stays: closed, the run would go on unseen.
  const leave = () => {
    if (!busy) onClose();
  };
  const card = useModalFocus(open, { onEscape: leave });

  if (!open) return null;

  const runUpdate = async () => {
    if (!result?.update_available || installed) return;
    // The buttons are disabled next: focus rests on the card, not on a disabled button the web view would blur.
    card.current?.focus();
    let shown = UPDATE_START;
    const show = (p: UpdateProgress) => setProgress((shown = p));
    setBusy(true);
    setOutcome(null);
    show(UPDATE_START);
    let installedVersion: string | null = null;
    try {
      const update = await checkUpdater();
      if (update) {
        const handedOver = await downloadAndInstall((e) => show(nextUpdateProgress(shown, e)));
        // Not installed in place: the installer has it now, and this version keeps running.
        if (handedOver !== null) {
          setOutcome({ message: handedOver, detail: null });
          return;
        }
        installedVersion = result.latest_version;
        setInstalled(installedVersion);
        show({ ...shown, percent: 100, message: "Installed. Restarting Lirvex…" });
        await restartApp();
        setOutcome({ message: restartingText(installedVersion), detail: null });
        return;
      }
      show({ ...shown, message: "Downloading installer…" });
      setOutcome({ message: await install_desktop_update(downloadAddress(result)), detail: null });
    } catch (err) {
      const text = failureText(err);
      if (installedVersion) {
        // The update is in place; only the restart failed. The download page would only offer it again.
        setOutcome({ message: restartFailedText(installedVersion), detail: text });
        return;
      }
      const { message, detail } = splitDetails(text);
      setOutcome({ message, detail: detail ?? extraDetail(message, shown.detail) });
      // Never the package address: it may be the very file just refused, or redirect where it was refused.
      open_external_url(webLinks.download).catch(() => {});
    } finally {
      setBusy(false);
      if (card.current && !card.current.contains(document.activeElement)) card.current.focus();
    }
  };

  const heading = checking
    ? "Checking for updates…"
    : installed
      ? "Update installed"
      : result?.check_failed
        ? "Could not check"
        : result?.update_available
          ? "Update available"
          : "You're up to date";
  return (
    <div
      className="modal-backdrop"
      role="dialog"
      aria-modal="true"
      aria-labelledby="update-dialog-title"
      onClick={leave}
    >
      <div
        ref={card}
        tabIndex={-1}
        className="surface-card modal-card update-card"
        onClick={(e) => e.stopPropagation()}
      >
        <h3 id="update-dialog-title" className="headline-sm" style={{ margin: "0 0 0.5rem" }}>
          {heading}
        </h3>
        {checking ? (
          <p className="body-sm" style={{ margin: 0 }}>
            Contacting {new URL(WEB_ORIGIN).host}…
          </p>
        ) : result ? (
          <>
            <p className="body-md" style={{ margin: "0 0 0.75rem" }}>
              Current version <strong>{result.current_version}</strong> · Latest <strong>{result.latest_version}</strong>
              {!result.check_failed && !result.update_available ? ". You're up to date" : ""}
            </p>
            {result.notes ? (
              <p className="body-sm wrap-text update-notes" style={{ margin: "0 0 1rem" }}>
                {result.notes}
              </p>
            ) : null}
            {busy ? (
              <div style={{ marginBottom: 12 }} role="status" aria-live="polite">
                <p className="body-sm wrap-text" style={{ margin: "0 0 6px" }} data-testid="update-phase">
                  {progress.message || "Working…"}
                </p>
                <ProgressBar percent={progress.percent} fillClassName="update-fill" />
              </div>
            ) : outcome ? (
              <div style={{ margin: "0 0 1rem" }}>
                <p className="body-sm wrap-text" style={{ margin: 0 }} data-testid="update-message">
                  {outcome.message}
                </p>
                <FailureDetail detail={outcome.detail} />
              </div>
            ) : null}
            <div className="modal-actions">
              <button type="button" className="btn btn-outline" disabled={busy} onClick={onClose}>
                Close
              </button>
              {result.update_available && !installed ? (
                <button type="button" className="btn btn-primary" disabled={busy} onClick={runUpdate}>
                  {busy ? "Updating…" : "Update & restart"}
                </button>
              ) : null}
            </div>
          </>
        ) : null}
      </div>
    </div>
  );
}
