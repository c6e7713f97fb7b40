import { useEffect } from "react";
import { Check, Clock, Download, Loader2 } from "lucide-react";
import { installFeature, loadFeatures, useFeatureStore, type RowInstall } from "../lib/featureInstalls";
import type { FeatureInfo } from "../lib/types";
import { FailureDetail } from "./FailureDetail";

export function featureStatusLabel(f: FeatureInfo): string {
  if (f.included) return "Included";
  if (f.ready) return "Installed";
  return f.size_label;
}

export const QUEUED_TEXT = "Queued. Starts when the install before it ends.";

function InstallButton({ id, install }: { id: string; install: RowInstall | undefined }) {
  const state = install?.state;
  const icon =
    state === "running" ? (
      <Loader2 size={14} className="spin" aria-hidden="true" />
    ) : state === "queued" ? (
      <Clock size={14} aria-hidden="true" />
    ) : (
      <Download size={14} aria-hidden="true" />
    );
  const label = state === "running" ? "Installing…" : state === "queued" ? "Queued" : "Install";
  return (
    <button
      type="button"
      className="btn btn-primary feature-install"
      disabled={state === "running" || state === "queued"}
      onClick={() => installFeature(id)}
    >
      {icon}
      {label}
    </button>
  );
}

export function FeatureList({ compact = false }: { compact?: boolean }) {
  const { features, installs, loadError } = useFeatureStore();

  useEffect(() => {
    void loadFeatures();
  }, []);

  return (
    <div className={compact ? "feature-list compact" : "feature-list"}>
      {features.map((f) => {
        const install = installs[f.id];
        const ready = f.included || f.ready;
        return (
          <div key={f.id} className="surface-card feature-row" data-testid="feature-row" data-install={install?.state}>
            <div className="feature-text">
              <div className="feature-title">
                <span className="body-sm" style={{ fontWeight: 600, color: "var(--on-surface)" }}>
                  {f.name}
                </span>
                <span className="font-label" style={{ color: f.ready ? "var(--primary)" : "var(--on-surface-variant)" }}>
                  {featureStatusLabel(f)}
                </span>
              </div>
              <p className="body-sm feature-description">{f.description}</p>
              <div className="font-label feature-detail" aria-live="polite">
                {install?.state === "running" ? install.message : install?.state === "queued" ? QUEUED_TEXT : f.detail}
              </div>
              {install?.state === "running" ? (
                <div
                  className="feature-bar"
                  role="progressbar"
                  aria-label={`${f.name} install`}
                  aria-valuenow={install.percent}
                  aria-valuemin={0}
                  aria-valuemax={100}
                >
                  <div style={{ width: `${install.percent}%` }} />
                </div>
              ) : null}
              {install?.state === "failed" ? (
                <div className="feature-failure" role="alert">
                  <p className="body-sm error-text wrap-text">{install.error}</p>
                  <FailureDetail detail={install.detail} />
                </div>
              ) : null}
              {f.how ? (
                <details className="feature-how">
                  <summary className="font-label">How</summary>
                  <p className="font-label wrap-text">{f.how}</p>
                </details>
              ) : null}
            </div>
            {ready ? (
              <span className="feature-ready">
                <Check size={14} aria-hidden="true" />
                Ready
              </span>
            ) : (
              <InstallButton id={f.id} install={install} />
            )}
          </div>
        );
      })}
      {loadError ? (
        <p className="body-sm error-text" role="alert">
          {loadError}
        </p>
      ) : null}
    </div>
  );
}
