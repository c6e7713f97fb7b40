import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { applyStoredThemeAtStart } from "./lib/theme";
import "./styles.css";

applyStoredThemeAtStart();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
