// The shell's updater and process control, reached through the same bridge as the commands.
//
//   "plugin:updater|check" {}                 → an update record (any object) or null when none is offered
//   "plugin:updater|download_and_install" {} → null once the signed package is installed in place; a text for
//       the user when it was handed to the installer instead (the user declined, or nothing installs in place).
//       While it runs the native side sends UPDATER_PROGRESS_EVENT with {event, data}: "Started"
//       (data.contentLength), "Progress" (data.chunkLength), "Finished" (the download is verified), then
//       "Installing" while the package manager works, its data (or the record itself) carrying the install
//       progress {percent, message?, phase?, detail?} of lib/progress.ts (older builds send only data.percent)
//   "plugin:process|restart" {}               → restarts the application

import { invokeCommand, listenEvent } from "./ipc";
import { progressMessage, rising } from "./progress";

export const UPDATER_PROGRESS_EVENT = "lirvex-updater-progress";

interface InstallFields {
  percent?: number;
  message?: string;
  phase?: string;
  detail?: string;
}

export interface UpdaterEvent extends InstallFields {
  event: "Started" | "Progress" | "Finished" | "Installing";
  data?: { contentLength?: number; chunkLength?: number } & InstallFields;
}

export async function checkUpdater(): Promise<unknown | null> {
  return (await invokeCommand<unknown>("plugin:updater|check")) ?? null;
}

// Null when installed in place; otherwise the text that says where the package went.
export async function downloadAndInstall(onEvent: (e: UpdaterEvent) => void): Promise<string | null> {
  const end = listenEvent(UPDATER_PROGRESS_EVENT, (payload) => onEvent(payload as UpdaterEvent));
  try {
    return (await invokeCommand<string | null>("plugin:updater|download_and_install")) ?? null;
  } finally {
    end();
  }
}

export async function restartApp(): Promise<void> {
  await invokeCommand<null>("plugin:process|restart");
}

// The share of the one bar that the download fills; the package manager's work fills the rest. The two are
// shown as one bar so that it never falls back when the second starts.
export const DOWNLOAD_SHARE = 40;

export interface UpdateProgress {
  percent: number;
  message: string;
  received: number;
  total: number;
  // The package manager's own words for its last step, shown below a failure.
  detail: string | null;
}

export const UPDATE_START: UpdateProgress = {
  percent: 0,
  message: "Looking for a signed in-app update…",
  received: 0,
  total: 0,
  detail: null,
};

// Percent of the bar for a download from the bytes received and the announced total: below the download's share
// until "Finished"; null while the total is unknown.
export function downloadPercent(received: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(DOWNLOAD_SHARE - 1, Math.floor((received / total) * DOWNLOAD_SHARE));
}

export function nextUpdateProgress(p: UpdateProgress, e: UpdaterEvent): UpdateProgress {
  switch (e.event) {
    case "Started":
      return { ...p, total: e.data?.contentLength ?? 0, message: "Downloading update…" };
    case "Progress": {
      const received = p.received + (e.data?.chunkLength ?? 0);
      const at = downloadPercent(received, p.total);
      return { ...p, received, percent: at === null ? p.percent : rising(p.percent, at) };
    }
    case "Finished":
      return { ...p, percent: rising(p.percent, DOWNLOAD_SHARE), message: "Downloaded and verified. Preparing to install…" };
    case "Installing": {
      const f: InstallFields = { ...e, ...e.data };
      const share = Math.round(((f.percent ?? 0) * (100 - DOWNLOAD_SHARE)) / 100);
      return {
        ...p,
        percent: rising(p.percent, Math.min(99, DOWNLOAD_SHARE + share)),
        message: progressMessage(f.message, f.phase, "Installing update…"),
        detail: typeof f.detail === "string" ? f.detail : p.detail,
      };
    }
    default:
      return p;
  }
}
