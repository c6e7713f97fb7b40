// What the command functions answer in a browser preview (outside the application), so the screens can
// be drawn without a native side.

import { PREVIEW_EMAIL } from "./config";
import type {
  FeatureInfo,
  IndexerStatus,
  IntegrationStatus,
  McpConfig,
  McpInstallStatus,
  SessionInfo,
  UpdateCheckResult,
} from "./types";

export const sampleFeatures: FeatureInfo[] = [
  {
    id: "documents",
    name: "Documents",
    description: "Drop in PDFs, Word files, or notes. They become searchable on this computer.",
    size_label: "Included",
    included: true,
    installed: true,
    ready: true,
    detail: "Already in the app. Nothing to download.",
  },
  {
    id: "youtube",
    name: "YouTube",
    description:
      "Paste a video link. We save captions so you can search what was said. With Video & audio installed, we also download the file for a fuller local transcript.",
    size_label: "Included",
    included: true,
    installed: true,
    ready: true,
    detail: "Captions work now. Install Video & audio for download + transcript on this computer.",
  },
  {
    id: "url",
    name: "Web pages",
    description: "Paste a page link. We save the writing so you can search it later.",
    size_label: "Included",
    included: true,
    installed: true,
    ready: true,
    detail: "Already in the app. Needs the internet once per page.",
  },
  {
    id: "video",
    name: "Video & audio",
    description:
      "Hear English speech in your videos and recordings, then search the words. Also unlocks fuller YouTube imports (download + transcript).",
    size_label: "About 130 MB download, 300 MB on disk",
    included: false,
    installed: false,
    ready: false,
    detail: "Install once. After that it works offline. English speech only.",
  },
  {
    id: "ocr",
    name: "Text in images",
    description: "Read words from screenshots and photos so you can search them too.",
    size_label: "About 8 MB download, 24 MB on disk",
    included: false,
    installed: false,
    ready: false,
    detail: "Install once. After that, drop a screenshot and the words become searchable.",
  },
  {
    id: "vision",
    name: "What's in a photo",
    description: "Describe the picture: people, objects, the scene. Not only the words on it.",
    size_label: "About 1 to 2 GB",
    included: false,
    installed: false,
    ready: false,
    detail: "Big one-time download. Stays on this computer.",
  },
];

export const previewSession: SessionInfo = { email: PREVIEW_EMAIL, logged_in: true, user_id: "preview" };
export const previewVaultPath = "/preview/vault";
export const previewOnboardingDone = true;
export const previewAppVersion = "0.1.20-preview";

export const previewIndexerStatus: IndexerStatus = {
  idle: true,
  queue_depth: 0,
  active_file: null,
  indexed_count: 0,
  error_count: 0,
};

export const previewMcpConfig: McpConfig = {
  command: "/Applications/Lirvex.app/Contents/MacOS/lirvex-desktop",
  args: ["--mcp"],
  env: {},
};

export function previewUpdateCheck(downloadUrl: string): UpdateCheckResult {
  return {
    current_version: "0.1.20",
    latest_version: "0.1.20",
    update_available: false,
    check_failed: false,
    notes: "You are on the latest Lirvex Desktop version.",
    download_url: downloadUrl,
  };
}

export const previewIntegrationStatus: IntegrationStatus = {
  google_drive: { connected: false, account_label: null },
  github: { connected: false, account_label: null },
};

export const previewMcpInstallStatus: McpInstallStatus = {
  cursor_configured: false,
  claude_desktop_configured: false,
  cursor_path: "~/.cursor/mcp.json",
  claude_desktop_path: "~/Library/Application Support/Claude/claude_desktop_config.json",
};
