import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetDialogs } from "../lib/dialogs";
import { resetFeatureStore } from "../lib/featureInstalls";

afterEach(() => {
  cleanup();
  // The application-wide stores outlive a screen; each test starts with empty ones.
  resetFeatureStore();
  resetDialogs();
  delete window.__LIRVEX_IPC__;
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  document.documentElement.style.colorScheme = "";
});
