import { useCallback, useEffect, useState } from "react";
import { Check, Download, Loader2 } from "lucide-react";
import { install_feature, isDesktopApp, list_features } from "../lib/commands";
import { featureErrorText } from "../lib/errors";
import { listenEvent } from "../lib/ipc";
import type { FeatureInfo, FeatureInstallProgress } from "../lib/types";

export function featureStatusLabel(f: FeatureInfo): string {
  if (f.included) return "Included";
  if (f.ready) return "Installed";
  return f.size_label;
}

export function FeatureList({ compact = false }: { compact?: boolean }) {
  const [features, setFeatures] = useState<FeatureInfo[]>([]);
  const [installing, setInstalling] = useState<string | null>(null);
  const [progress, setProgress] = useState<FeatureInstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await list_features();
      setFeatures(Array.isArray(list) ? list : []);
    } catch (err) {
      setError(featureErrorText(err, "Could not load features"));
    }
  }, []);

  useEffect(() => {
    load();
    if (!isDesktopApp()) return;
    return listenEvent("feature-install-progress", (payload) => setProgress(payload as FeatureInstallProgress));
  }, [load]);

  const install = async (id: string) => {
    setInstalling(id);
    setError(null);
    setProgress({ id, message: "Starting…", percent: 0 });
    try {
      setFeatures(await install_feature(id));
    } catch (err) {
      setError(featureErrorText(err, "Install failed"));
      await load();
    } finally {
      setInstalling(null);
      setProgress(null);
    }
  };

  return (
    <div className={compact ? "feature-list compact" : "feature-list"}>
      {features.map((f) => {
        const showing = installing === f.id && progress?.id === f.id ? progress : null;
        const ready = f.included || f.ready;
        return (
          <div key={f.id} className="surface-card feature-row" data-testid="feature-row">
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
              <div className="font-label feature-detail">{showing ? showing.message : f.detail}</div>
              {showing ? (
                <div
                  className="feature-bar"
                  role="progressbar"
                  aria-valuenow={showing.percent}
                  aria-valuemin={0}
                  aria-valuemax={100}
                >
                  <div style={{ width: `${showing.percent}%` }} />
                </div>
              ) : null}
            </div>
            {ready ? (
              <span className="feature-ready">
                <Check size={14} aria-hidden="true" />
                Ready
              </span>
            ) : (
              <button
                type="button"
                className="btn btn-primary feature-install"
                disabled={installing !== null}
                onClick={() => install(f.id)}
              >
                {installing === f.id ? (
                  <Loader2 size={14} className="spin" aria-hidden="true" />
                ) : (
                  <Download size={14} aria-hidden="true" />
                )}
                {installing === f.id ? "Installing…" : "Install"}
              </button>
            )}
          </div>
        );
      })}
      {error ? (
        <p className="body-sm error-text" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
