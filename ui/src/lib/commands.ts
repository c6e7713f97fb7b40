// One function per native command, named after it, with the command's exact argument keys.
// Outside the application some answer sample values so the screens can be drawn; the rest fail.

import { SUPPORT_ADDRESS, WEB_ORIGIN } from "./config";
import { invokeCommand, isDesktopApp } from "./ipc";
import {
  previewAppVersion,
  previewIndexerStatus,
  previewIntegrationStatus,
  previewMcpConfig,
  previewMcpInstallStatus,
  previewOnboardingDone,
  previewSession,
  previewUpdateCheck,
  previewVaultPath,
  sampleFeatures,
} from "./previewSamples";
import type {
  FeatureInfo,
  IndexerStatus,
  IntegrationStatus,
  McpConfig,
  McpInstallStatus,
  OnboardingAnswers,
  SearchHit,
  SessionInfo,
  SyncPullResult,
  SyncPushResult,
  UpdateCheckResult,
  VaultFile,
  VaultPickResult,
} from "./types";

export { invokeCommand, isDesktopApp } from "./ipc";
export { sampleFeatures } from "./previewSamples";

export const webLinks = {
  home: WEB_ORIGIN,
  howItWorks: `${WEB_ORIGIN}/#how-it-works`,
  download: `${WEB_ORIGIN}/download`,
  team: `${WEB_ORIGIN}/team`,
  privacy: `${WEB_ORIGIN}/privacy`,
  terms: `${WEB_ORIGIN}/terms`,
  help: `${WEB_ORIGIN}/help`,
  community: `${WEB_ORIGIN}/community`,
  connect: `${WEB_ORIGIN}/connect`,
  integrations: `${WEB_ORIGIN}/settings/integrations`,
  desktopImport: `${WEB_ORIGIN}/desktop/import`,
  integrateGithub: `${WEB_ORIGIN}/desktop/import?provider=github&connect=github`,
  integrateGoogleDrive: `${WEB_ORIGIN}/desktop/import?provider=google_drive&connect=google_drive`,
  affiliate: `${WEB_ORIGIN}/affiliate`,
  support: `mailto:${SUPPORT_ADDRESS}`,
} as const;

export type WebLinkKey = keyof typeof webLinks;

// Answers `value` in the preview, else runs the command.
function sampled<T>(command: string, value: () => T, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktopApp()) return Promise.resolve(value());
  return invokeCommand<T>(command, args);
}

function openInNewTab(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

export const get_session = () =>
  sampled<SessionInfo>("get_session", () => ({ ...previewSession }));
export const start_login = () => invokeCommand<string>("start_login");
export const logout = () => sampled<null>("logout", () => null);
export const pick_vault_folder = () => invokeCommand<VaultPickResult | null>("pick_vault_folder");
export const get_vault_path = () => sampled<string | null>("get_vault_path", () => previewVaultPath);
export const list_watch_folders = () => sampled<string[]>("list_watch_folders", () => []);
export const add_watch_folder = () => invokeCommand<string | null>("add_watch_folder");
export const remove_watch_folder = (path: string) => invokeCommand<null>("remove_watch_folder", { path });
export const list_files = () => sampled<VaultFile[]>("list_files", () => []);
export const delete_file = (fileId: string, keepCloud: boolean) =>
  invokeCommand<null>("delete_file", { fileId, keepCloud });
export const rename_vault_file = (fileId: string, newName: string) =>
  invokeCommand<VaultFile>("rename_vault_file", { fileId, newName });
export const reveal_vault_file = (fileId: string) => invokeCommand<null>("reveal_vault_file", { fileId });
export const reindex_errors = () => invokeCommand<number>("reindex_errors");
export const search_vault = (query: string, mode: string, topK?: number) =>
  sampled<SearchHit[]>("search_vault", () => [], { query, mode, topK: topK ?? 8 });
export const get_indexer_status = () =>
  sampled<IndexerStatus>("get_indexer_status", () => ({ ...previewIndexerStatus }));
export const get_mcp_config = () =>
  sampled<McpConfig>("get_mcp_config", () => structuredClone(previewMcpConfig));

export function open_lirvex_web(path: string): Promise<null> {
  if (!isDesktopApp()) {
    openInNewTab(path.startsWith("http") ? path : `${WEB_ORIGIN}${path.startsWith("/") ? "" : "/"}${path}`);
    return Promise.resolve(null);
  }
  return invokeCommand<null>("open_lirvex_web", { path });
}

export function open_external_url(url: string): Promise<null> {
  if (!isDesktopApp()) {
    openInNewTab(url);
    return Promise.resolve(null);
  }
  return invokeCommand<null>("open_external_url", { url });
}

export const get_app_version = () => sampled<string>("get_app_version", () => previewAppVersion);
export const check_for_updates = () =>
  sampled<UpdateCheckResult>("check_for_updates", () => previewUpdateCheck(webLinks.download));
export const install_desktop_update = (downloadUrl: string) =>
  invokeCommand<string>("install_desktop_update", { downloadUrl });
export const add_files_from_picker = () => invokeCommand<number>("add_files_from_picker");
export const add_folder_from_picker = () => invokeCommand<number>("add_folder_from_picker");
export const add_paths_to_vault = (paths: string[]) => invokeCommand<number>("add_paths_to_vault", { paths });
export const import_web_url = (url: string) => invokeCommand<string>("import_web_url", { url });
export const get_integration_status = () =>
  sampled<IntegrationStatus>("get_integration_status", () => structuredClone(previewIntegrationStatus));
export const list_features = () => sampled<FeatureInfo[]>("list_features", () => sampleFeatures.map((f) => ({ ...f })));
export const install_feature = (id: string) =>
  sampled<FeatureInfo[]>("install_feature", () => sampleFeatures.map((f) => ({ ...f })), { id });
export const cloud_sync_now = () => invokeCommand<SyncPushResult>("cloud_sync_now");
export const cloud_pull_now = () => invokeCommand<SyncPullResult>("cloud_pull_now");
export const cancel_cloud_sync = () => invokeCommand<null>("cancel_cloud_sync");
export const install_mcp_client = (client: string) => invokeCommand<string>("install_mcp_client", { client });
export const get_mcp_install_status = () =>
  sampled<McpInstallStatus>("get_mcp_install_status", () => ({ ...previewMcpInstallStatus }));
export const submit_desktop_onboarding = (answers: OnboardingAnswers) =>
  invokeCommand<null>("submit_desktop_onboarding", {
    reason: answers.reason ?? null,
    audience: answers.audience ?? null,
    aiTools: answers.ai_tools,
    referralSource: answers.referral_source ?? null,
    skipped: answers.skipped ?? false,
  });
export const get_desktop_onboarding_done = () => sampled<boolean>("get_desktop_onboarding_done", () => previewOnboardingDone);
