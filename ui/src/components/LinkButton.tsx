import type { CSSProperties, ReactNode } from "react";
import { open_external_url, webLinks, type WebLinkKey } from "../lib/commands";
import { showAlert } from "../lib/dialogs";
import { failureText } from "../lib/ipc";

interface LinkButtonProps {
  link: WebLinkKey;
  children: ReactNode;
  className?: string;
  style?: CSSProperties;
  title?: string;
  "aria-label"?: string;
}

// The reset of background, border and padding lives in the stylesheet (.link-button, ahead of the .btn
// classes) so a button look given by the caller's classes, hover included, still applies.
// Opens a page of the service's web site (or a mail address); when nothing on the computer opens it, the native
// side's sentence is shown, since otherwise the click does nothing visible.
export function LinkButton({ link, children, className = "link-quiet", style, title, ...rest }: LinkButtonProps) {
  return (
    <button
      type="button"
      className={`link-button ${className}`}
      title={title}
      aria-label={rest["aria-label"]}
      style={{ cursor: "pointer", textAlign: "left", ...style }}
      onClick={() => {
        open_external_url(webLinks[link]).catch((err) => void showAlert(failureText(err)));
      }}
    >
      {children}
    </button>
  );
}
