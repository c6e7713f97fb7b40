// Records exchanged with the native side, as the commands answer them (JSON, snake_case keys).

export type FileStatus = "pending" | "processing" | "indexed" | "error";

export interface VaultFile {
  id: string;
  path: string;
  name: string;
  mime: string | null;
  size_bytes: number;
  status: FileStatus | string;
  error_message: string | null;
  chunk_count: number;
  updated_at: number;
  created_at: number;
}

export interface SearchHit {
  file_id: string;
  file_name: string;
  chunk_index: number;
  content: string;
  score: number;
  heading_path: string | null;
}

export interface IndexerStatus {
  idle: boolean;
  queue_depth: number;
  active_file: string | null;
  indexed_count: number;
  error_count: number;
}

export interface SessionInfo {
  email: string | null;
  logged_in: boolean;
  user_id: string | null;
  // Carried beside the three keys when the sign-in has ended (no refresh possible); absent means false.
  session_ended?: boolean;
}

export interface VaultPickResult {
  path: string;
  shared_with_other_accounts: boolean;
}

export interface McpConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

export interface UpdateCheckResult {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  check_failed: boolean;
  notes: string;
  download_url: string;
}

export interface IntegrationProviderStatus {
  connected: boolean;
  account_label: string | null;
}

export interface IntegrationStatus {
  google_drive: IntegrationProviderStatus;
  github: IntegrationProviderStatus;
}

export interface FeatureInfo {
  id: string;
  name: string;
  description: string;
  size_label: string;
  included: boolean;
  installed: boolean;
  ready: boolean;
  detail: string;
  // Developer details (program names, folders), shown behind a "How" line; absent from older builds.
  how?: string;
}

export interface McpInstallStatus {
  cursor_configured: boolean;
  claude_desktop_configured: boolean;
  cursor_path: string;
  claude_desktop_path: string;
}

export interface SyncPushResult {
  message: string;
  cancelled: boolean;
}

export interface SyncPullResult {
  message: string;
}

export interface OnboardingAnswers {
  reason?: string | null;
  audience?: string | null;
  ai_tools: string[];
  referral_source?: string | null;
  skipped?: boolean;
}

export interface SyncProgress {
  phase: string;
  current: number;
  total: number;
  percent: number;
  message: string;
}

export interface FeatureInstallProgress {
  id: string;
  message: string;
  percent: number;
  // "waiting", "downloading", "installing" or "refreshing" (lib/progress.ts); absent from older builds.
  phase?: string;
  // On a failure, the package manager's own words below the plain sentence in `message`.
  detail?: string;
}

export type Route = "dashboard" | "documents" | "connections" | "search" | "features" | "settings";
