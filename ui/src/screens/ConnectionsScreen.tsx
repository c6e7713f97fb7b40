import { useCallback, useEffect, useState, type ReactNode } from "react";
import { CheckCircle2, Copy, ExternalLink, Plug, Terminal, type LucideIcon } from "lucide-react";
import { PageHeader } from "../components/PageHeader";
import {
  get_integration_status,
  get_mcp_config,
  get_mcp_install_status,
  install_mcp_client,
  open_external_url,
  open_lirvex_web,
  webLinks,
} from "../lib/commands";
import { WEB_ORIGIN } from "../lib/config";
import { errorObjectText } from "../lib/errors";
import { claudeCodeCommand, mcpConfigSnippet } from "../lib/mcpSnippet";
import type { IntegrationStatus, McpInstallStatus } from "../lib/types";

export const COMMAND_COPIED_MS = 2500;
export const SNIPPET_COPIED_MS = 2000;

const webHost = new URL(WEB_ORIGIN).host;

type ClientId = "cursor" | "claude" | "claude-code";

const clients: { id: ClientId; label: string; className: string; icon: LucideIcon; busyLabel: string }[] = [
  { id: "cursor", label: "Connect to Cursor", className: "btn btn-primary", icon: Plug, busyLabel: "Connecting…" },
  { id: "claude", label: "Connect to Claude Desktop", className: "btn btn-outline", icon: Plug, busyLabel: "Connecting…" },
  { id: "claude-code", label: "Connect to Claude Code", className: "btn btn-outline", icon: Terminal, busyLabel: "Preparing…" },
];

const providers = [
  {
    key: "google_drive" as const,
    mark: "GD",
    idle: "Connect Google Drive",
    linked: "Import from Google Drive",
    path: "/desktop/import?provider=google_drive&connect=google_drive",
  },
  {
    key: "github" as const,
    mark: "GH",
    idle: "Connect GitHub",
    linked: "Import from GitHub",
    path: "/desktop/import?provider=github&connect=github",
  },
];

export function accountLine(status: IntegrationStatus | null): string | null {
  const drive = status?.google_drive?.account_label || "";
  const github = status?.github?.account_label || "";
  if (!drive && !github) return null;
  const parts = [drive ? `Drive: ${drive}` : "", github ? `GitHub: ${github}` : ""].filter(Boolean);
  return parts.join(" · ");
}

function Badge({ children }: { children: ReactNode }) {
  return <span className="client-badge">{children}</span>;
}

function McpConfigSnippet() {
  const [snippet, setSnippet] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      const text = mcpConfigSnippet(await get_mcp_config());
      setSnippet(text);
      await navigator.clipboard.writeText(text);
      setCopied(true);
      window.setTimeout(() => setCopied(false), SNIPPET_COPIED_MS);
    } catch {
      // the snippet, when built, stays shown so it can be copied by hand
    }
  };
  return (
    <>
      <p className="body-sm" style={{ marginBottom: "0.75rem" }}>
        Copy this into Cursor Settings → MCP (or Claude Desktop config).
      </p>
      <button type="button" className="btn btn-primary" onClick={copy}>
        {copied ? "Copied!" : "Copy MCP config"}
      </button>
      {snippet ? (
        <pre className="snippet" data-testid="mcp-snippet">
          {snippet}
        </pre>
      ) : null}
    </>
  );
}

export function ConnectionsScreen() {
  const [busy, setBusy] = useState<ClientId | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const [copyNote, setCopyNote] = useState<string | null>(null);
  const [install, setInstall] = useState<McpInstallStatus | null>(null);
  const [integrations, setIntegrations] = useState<IntegrationStatus | null>(null);
  const [commandCopied, setCommandCopied] = useState(false);

  const readInstall = useCallback(async () => {
    try {
      setInstall(await get_mcp_install_status());
    } catch {
      setInstall(null);
    }
  }, []);

  const readIntegrations = useCallback(async () => {
    try {
      setIntegrations(await get_integration_status());
    } catch {
      setIntegrations(null);
    }
  }, []);

  useEffect(() => {
    readInstall();
    readIntegrations();
    const onFocus = () => {
      readIntegrations();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [readInstall, readIntegrations]);

  const connect = async (client: ClientId) => {
    setBusy(client);
    setResult(null);
    setCopyNote(null);
    try {
      let outcome: string;
      try {
        outcome = await install_mcp_client(client);
      } catch (err) {
        setResult(errorObjectText(err, "Could not connect"));
        return;
      }
      setResult(outcome);
      if (client === "claude-code") {
        const line = claudeCodeCommand(String(outcome));
        if (line) {
          try {
            await navigator.clipboard.writeText(line);
          } catch (err) {
            // The line stays on screen to be copied by hand; the note says why it is not on the clipboard.
            setCopyNote(
              `Could not copy the command (${errorObjectText(err, "clipboard refused")}). Copy the claude mcp add line above by hand.`,
            );
            return;
          }
          setCommandCopied(true);
          window.setTimeout(() => setCommandCopied(false), COMMAND_COPIED_MS);
        }
      }
      await readInstall();
    } finally {
      setBusy(null);
    }
  };

  const configured = (id: ClientId) =>
    (id === "cursor" && install?.cursor_configured) || (id === "claude" && install?.claude_desktop_configured);

  const labels = accountLine(integrations);

  return (
    <div className="screen connections-screen">
      <PageHeader
        title="Connections"
        description="Connect Cursor or Claude to the vault folder on this computer. No cloud connection key."
      />

      <section className="surface-card section-card">
        <h2 className="headline-sm icon-heading">
          <Plug size={18} aria-hidden="true" />
          Local MCP (this computer)
        </h2>
        <p className="body-sm">
          These buttons tell Cursor or Claude to launch this app with local search. Files stay on this machine. Do not
          use {webHost}/connect for Local. That cloud setup can replace this connection. Cloud MCP can also be added
          from{" "}
          <button type="button" className="link-quiet inline-link" onClick={() => open_external_url(webLinks.connect).catch(() => {})}>
            {webHost}/connect
          </button>
          .
        </p>
        <div className="choice-grid">
          {clients.map((c) => {
            const Icon = c.icon;
            const label =
              busy === c.id ? c.busyLabel : c.id === "claude-code" && commandCopied ? "Command copied" : c.label;
            return (
              <button
                key={c.id}
                type="button"
                className={`${c.className} choice-button`}
                disabled={busy !== null}
                onClick={() => connect(c.id)}
              >
                <Icon size={16} aria-hidden="true" />
                <span className="choice-label">{label}</span>
                {c.id === "claude-code" ? (
                  <Copy size={14} aria-hidden="true" style={{ opacity: 0.6 }} />
                ) : configured(c.id) ? (
                  <Badge>
                    <CheckCircle2 size={14} aria-hidden="true" /> Configured
                  </Badge>
                ) : null}
              </button>
            );
          })}
        </div>
        {result ? (
          <p className="body-sm outcome-text" data-testid="client-result">
            {result}
          </p>
        ) : null}
        {copyNote ? (
          <p className="body-sm error-text" role="alert" data-testid="copy-note">
            {copyNote}
          </p>
        ) : null}
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Drive &amp; GitHub</h2>
        <p className="body-sm">
          Opens {webHost} signed in, then OAuth + file picker. Selected files are written into this computer&apos;s
          vault folder. Importing into the cloud vault stays on the web site under Settings → Integrations.
        </p>
        <div className="choice-grid">
          {providers.map((p) => {
            const linked = !!integrations?.[p.key]?.connected;
            return (
              <button
                key={p.key}
                type="button"
                className="btn btn-outline choice-button provider-button"
                onClick={() => open_lirvex_web(p.path).catch(() => {})}
              >
                <span className={`provider-mark provider-${p.key}`} aria-hidden="true">
                  {p.mark}
                </span>
                <span className="choice-label">{linked ? p.linked : p.idle}</span>
                {linked ? (
                  <Badge>
                    <CheckCircle2 size={14} aria-hidden="true" /> Linked
                  </Badge>
                ) : (
                  <ExternalLink size={14} aria-hidden="true" style={{ opacity: 0.6 }} />
                )}
              </button>
            );
          })}
        </div>
        {labels ? (
          <p className="body-sm" style={{ marginTop: "0.75rem", opacity: 0.8 }} data-testid="account-labels">
            {labels}
          </p>
        ) : null}
      </section>

      <section className="surface-card section-card">
        <h2 className="headline-sm">Manual MCP config</h2>
        <McpConfigSnippet />
      </section>
    </div>
  );
}
