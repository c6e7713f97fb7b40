import { useCallback, useRef } from "react";
import { pick_vault_folder } from "./commands";
import { showAlert } from "./dialogs";
import { sharedVaultWarning } from "./displayName";
import type { VaultPickResult } from "./types";

export interface VaultPickerHandlers {
  // After the native picker closed: the folder now in use, or null when the user chose none.
  onPicked?: (picked: VaultPickResult | null) => void;
  // The native side refused or failed; without a handler the attempt ends quietly.
  onError?: (err: unknown) => void;
}

// Choosing the vault folder, the same on every screen: the native picker, then the warning when another
// account's vault is the same folder, then the screen's own follow-up. The handlers of the latest render apply.
export function useVaultPicker(handlers: VaultPickerHandlers): () => Promise<void> {
  const latest = useRef(handlers);
  latest.current = handlers;
  return useCallback(async () => {
    let picked: VaultPickResult | null;
    try {
      picked = await pick_vault_folder();
    } catch (err) {
      latest.current.onError?.(err);
      return;
    }
    const warning = sharedVaultWarning(picked);
    if (warning) await showAlert(warning);
    latest.current.onPicked?.(picked);
  }, []);
}
