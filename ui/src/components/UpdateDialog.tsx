import { WEB_ORIGIN } from "../lib/config";
import type { UpdateCheckResult } from "../lib/types";

interface UpdateDialogProps {
  checking: boolean;
  result: UpdateCheckResult | null;
  onClose: () => void;
}

// Shows the state and outcome of an update check; installing an update is not offered yet.
export function UpdateDialog({ checking, result, onClose }: UpdateDialogProps) {
  if (!checking && !result) return null;
  const heading = checking
    ? "Checking for updates…"
    : result?.check_failed
      ? "Could not check"
      : result?.update_available
        ? "Update available"
        : "You're up to date";
  return (
    <div className="modal-backdrop" role="dialog" aria-modal="true" aria-labelledby="update-dialog-title" onClick={onClose}>
      <div className="surface-card modal-card" onClick={(e) => e.stopPropagation()}>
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
            <div className="modal-actions">
              <button type="button" className="btn btn-outline" onClick={onClose}>
                Close
              </button>
            </div>
          </>
        ) : null}
      </div>
    </div>
  );
}
