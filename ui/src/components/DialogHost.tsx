import { useRef } from "react";
import { answerDialog, useDialogRequest } from "../lib/dialogs";
import { useModalFocus } from "../lib/modalFocus";

// Shows the first waiting question or notice of lib/dialogs as a modal card; the shell mounts one.
export function DialogHost() {
  const request = useDialogRequest();
  // A question starts on its safe answer; a notice on its one button.
  const first = useRef<HTMLButtonElement>(null);
  const card = useModalFocus(request !== null, { onEscape: () => answerDialog(false), initial: first });
  if (!request) return null;
  return (
    <div className="modal-backdrop" onClick={() => answerDialog(false)}>
      <div
        ref={card}
        tabIndex={-1}
        role="alertdialog"
        aria-modal="true"
        aria-describedby="app-dialog-message"
        aria-label={request.kind === "confirm" ? "Confirm" : "Notice"}
        className="surface-card modal-card"
        onClick={(e) => e.stopPropagation()}
      >
        <p id="app-dialog-message" className="body-md wrap-text" style={{ margin: 0 }}>
          {request.message}
        </p>
        <div className="modal-actions">
          {request.kind === "confirm" ? (
            <button ref={first} type="button" className="btn btn-outline" onClick={() => answerDialog(false)}>
              {request.cancelLabel}
            </button>
          ) : null}
          <button
            ref={request.kind === "alert" ? first : undefined}
            type="button"
            className="btn btn-primary"
            onClick={() => answerDialog(true)}
          >
            {request.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
