import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { install_desktop_update, open_external_url, webLinks } from "../lib/commands";
import { WEB_ORIGIN } from "../lib/config";
import type { UpdateCheckResult } from "../lib/types";
import { checkUpdater, downloadAndInstall, downloadPercent, restartApp } from "../lib/updater";

interface UpdateDialogProps {
  checking: boolean;
  result: UpdateCheckResult | null;
  onClose: () => void;
}

export function downloadAddress(result: UpdateCheckResult | null): string {
  const url = result?.download_url ?? "";
  return url.startsWith("http") ? url : webLinks.download;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Keeps the keyboard inside an open dialog: focus moves in when it opens, Tab cycles within it, and focus goes
// back to whatever held it before once the dialog closes.
function useModalFocus(open: boolean) {
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    card.current?.focus();
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, [open]);
  const trapTab = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || !card.current) return;
    e.preventDefault();
    const items = [...card.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) return card.current.focus();
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
    items[next].focus();
  };
  return { card, trapTab };
}

export function UpdateDialog({ checking, result, onClose }: UpdateDialogProps) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [percent, setPercent] = useState(0);
  const open = checking || result !== null;
  const { card, trapTab } = useModalFocus(open);

  if (!open) return null;

  const runUpdate = async () => {
    if (!result?.update_available) return;
    const address = downloadAddress(result);
    setBusy(true);
    setMessage("Looking for a signed in-app update…");
    setPercent(0);
    try {
      const update = await checkUpdater();
      if (update) {
        let received = 0;
        let total = 0;
        const handedOver = await downloadAndInstall((e) => {
          if (e.event === "Started") {
            total = e.data?.contentLength ?? 0;
            setMessage("Downloading update…");
          } else if (e.event === "Progress") {
            received += e.data?.chunkLength ?? 0;
            const p = downloadPercent(received, total);
            if (p !== null) setPercent(p);
          } else if (e.event === "Finished") {
            setPercent(100);
            setMessage("Installing… the app will restart.");
          } else if (e.event === "Installing") {
            setPercent(Math.min(100, Math.max(0, e.data?.percent ?? 0)));
          }
        });
        // Not installed in place: the installer has it now, and this version keeps running.
        if (handedOver !== null) {
          setMessage(handedOver);
          return;
        }
        await restartApp();
        return;
      }
      setMessage("Downloading installer…");
      setMessage(await install_desktop_update(address));
    } catch (err) {
      setMessage(err instanceof Error ? err.message : String(err));
      // Never the package address: it may be the very file just refused, or redirect where it was refused.
      open_external_url(webLinks.download).catch(() => {});
    } finally {
      setBusy(false);
    }
  };

  const heading = checking
    ? "Checking for updates…"
    : result?.check_failed
      ? "Could not check"
      : result?.update_available
        ? "Update available"
        : "You're up to date";
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && !checking && !busy) {
      e.preventDefault();
      onClose();
    } else {
      trapTab(e);
    }
  };
  return (
    <div
      className="modal-backdrop"
      role="dialog"
      aria-modal="true"
      aria-labelledby="update-dialog-title"
      onClick={onClose}
      onKeyDown={onKeyDown}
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
              <p className="body-sm" style={{ margin: "0 0 1rem" }}>
                {result.notes}
              </p>
            ) : null}
            {busy ? (
              <div style={{ marginBottom: 12 }}>
                <p className="body-sm" style={{ margin: "0 0 6px" }}>
                  {message ?? "Working…"}
                </p>
                <div
                  className="progress-track"
                  role="progressbar"
                  aria-valuenow={percent}
                  aria-valuemin={0}
                  aria-valuemax={100}
                >
                  <div className="progress-fill update-fill" style={{ width: `${Math.max(4, percent)}%` }} />
                </div>
              </div>
            ) : message ? (
              <p className="body-sm" style={{ margin: "0 0 1rem" }} data-testid="update-message">
                {message}
              </p>
            ) : null}
            <div className="modal-actions">
              <button type="button" className="btn btn-outline" disabled={busy} onClick={onClose}>
                Close
              </button>
              {result.update_available ? (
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
