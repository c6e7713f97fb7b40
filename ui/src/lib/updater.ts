// The shell's updater and process control, reached through the same bridge as the commands.
//
//   "plugin:updater|check" {}                 → an update record (any object) or null when none is offered
//   "plugin:updater|download_and_install" {} → null once the signed package is installed in place; a text for
//       the user when it was handed to the installer instead (the user declined, or nothing installs in place).
//       While it runs the native side sends UPDATER_PROGRESS_EVENT with {event, data}: "Started"
//       (data.contentLength), "Progress" (data.chunkLength), "Finished" (the download is verified), then
//       "Installing" (data.percent) while the package manager works
//   "plugin:process|restart" {}               → restarts the application

import { invokeCommand, listenEvent } from "./ipc";

export const UPDATER_PROGRESS_EVENT = "lirvex-updater-progress";

export interface UpdaterEvent {
  event: "Started" | "Progress" | "Finished" | "Installing";
  data?: { contentLength?: number; chunkLength?: number; percent?: number };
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

// Percent of a download from the bytes received and the announced total: at most 99 until "Finished".
export function downloadPercent(received: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(99, Math.round((received / total) * 100));
}
