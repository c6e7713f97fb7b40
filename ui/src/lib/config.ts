// Addresses of the service's web site. The native side checks links against the same origin,
// so the two must stay equal.
export const WEB_ORIGIN = "https://lirvex.app";
export const SUPPORT_ADDRESS = "support@lirvex.app";

// Shown in the browser-preview banner: how to start the real window during development.
export const DESKTOP_DEV_COMMAND = "bash scripts/run.sh";

export const PREVIEW_EMAIL = "preview@example.com";
