// User journeys against the built page in a real Chromium (Debian's), in browser-preview mode and with a
// stand-in native side, plus screenshots of every screen in both themes and a 10,000-file measurement.
//
//   node e2e/journeys.mjs            (after `npm run build`)
//   UI_SCREENSHOTS=dir CHROMIUM=path  override where screenshots go and which browser runs.
import { mkdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { installFakeNative } from "./fakeNative.mjs";
import { serveDist } from "./serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shotsDir = resolve(process.env.UI_SCREENSHOTS ?? join(here, "..", "..", "build", "ui-screenshots"));
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";

const results = [];
async function journey(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${String(err?.stack ?? err).split("\n").slice(0, 6).join("\n     ")}`);
  }
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function expectText(locator, text, timeout = 5000) {
  await locator.filter({ hasText: text }).first().waitFor({ state: "visible", timeout });
}

const server = await serveDist(join(here, "..", "dist"));
await mkdir(shotsDir, { recursive: true });
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-sync",
    "--no-first-run",
    "--disable-dev-shm-usage",
  ],
});

// A page on its own context; everything but the local server is refused, so nothing leaves the machine.
async function openPage({ theme = "light", native = null, storedTheme = null, size = [1200, 800] } = {}) {
  const context = await browser.newContext({ viewport: { width: size[0], height: size[1] }, colorScheme: theme });
  await context.route("**/*", (route) =>
    route.request().url().startsWith(server.url) ? route.continue() : route.abort(),
  );
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  if (storedTheme) {
    await page.addInitScript((mode) => window.localStorage.setItem("lirvex-desktop-theme", mode), storedTheme);
  }
  if (native) await page.addInitScript(installFakeNative, native);
  await page.goto(server.url + "/");
  return { page, context, errors };
}

async function shot(page, name) {
  await page.waitForTimeout(150);
  await page.screenshot({ path: join(shotsDir, `${name}.png`) });
}

// At 800 px a row is about 60 px high: some 13 fill the list, plus the overscan on either side.
const MAX_MOUNTED_ROWS = 60;

const nav = (page, label) => page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: label }).click();

// The update check runs only from Settings.
async function openUpdateDialog(page, heading = "Update available") {
  await nav(page, "Settings");
  await page.getByRole("button", { name: "Check for updates" }).click();
  const dialog = page.getByRole("dialog");
  await expectText(dialog.getByRole("heading"), heading);
  return dialog;
}

// Contrast of what the browser actually paints: the element's colour (or background, `fill`) against the
// background beneath it, composited up through its ancestors. Runs in the page.
function paintedContrast([selector, beneathSelector, fill]) {
  const parse = (text) => {
    const n = text.match(/[\d.]+/g).map(Number);
    const srgb = text.startsWith("color(");
    const [r, g, b] = srgb ? n.slice(0, 3).map((v) => v * 255) : n.slice(0, 3);
    return [r, g, b, n.length > 3 ? n[3] : 1];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const beneath = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] === 1) break;
    }
    return layers.reduceRight((under, top) => over(top, under), [255, 255, 255, 1]);
  };
  const lum = ([r, g, b]) => {
    const l = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * l(r) + 0.7152 * l(g) + 0.0722 * l(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  return [...document.querySelectorAll(selector)].map((el) => {
    const under = fill ? beneath(beneathSelector ? el.closest(beneathSelector) : el.parentElement) : beneath(el);
    const own = over(parse(fill ? getComputedStyle(el).backgroundColor : getComputedStyle(el).color), under);
    return { text: el.textContent.trim(), ratio: ratio(own, under) };
  });
}

await journey("browser preview: banner, every route, preview answers and failures", async () => {
  const { page, context, errors } = await openPage();
  await expectText(page.locator(".preview-banner"), "UI preview in browser. Vault, MCP, and auth need the desktop app");
  await expectText(page.locator("p"), "/preview/vault");
  await expectText(page.locator(".account-email"), "preview@example.com");
  for (const [label, heading] of [
    ["Upload", "Upload"],
    ["Connections", "Connections"],
    ["Search", "Search"],
    ["Features", "Features"],
    ["Settings", "Settings"],
    ["Home", "Home"],
  ]) {
    await nav(page, label);
    await page.getByRole("heading", { name: heading, level: 1 }).waitFor();
    const current = await page.locator('nav [aria-current="page"]').innerText();
    check(current.trim() === label, `current nav entry is ${current}, expected ${label}`);
  }
  await nav(page, "Upload");
  await page.getByRole("button", { name: "Add files", exact: true }).click();
  await expectText(page.getByTestId("notice"), "Not available in browser preview (add_files_from_picker)");
  await shot(page, "preview-upload-light");
  check(errors.length === 0, `page errors: ${errors.join("; ")}`);
  await context.close();
});

await journey("theme: choice applies at once and survives a reload; auto follows the system", async () => {
  const { page, context } = await openPage({ theme: "light" });
  const attr = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  check((await attr()) === "light", "starts light on a light system");
  await page.getByRole("group", { name: "Appearance" }).getByRole("button", { name: "Dark" }).click();
  check((await attr()) === "dark", "dark after choosing Dark");
  await page.reload();
  check((await attr()) === "dark", "still dark after reload");
  check((await page.evaluate(() => localStorage.getItem("lirvex-desktop-theme"))) === "dark", "stored dark");
  await page.getByRole("group", { name: "Appearance" }).getByRole("button", { name: "Auto" }).click();
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
  await context.close();
});

for (const theme of ["light", "dark"]) {
  await journey(`screenshots in the browser preview (${theme})`, async () => {
    const { page, context } = await openPage({ theme, storedTheme: theme });
    await page.getByRole("heading", { name: "Home" }).waitFor();
    await shot(page, `preview-home-${theme}`);
    await context.close();
  });
}

await journey("desktop: Home counts, recent files and the indexing line", async () => {
  const { page, context } = await openPage({ native: {} });
  await page.getByRole("heading", { name: "Home" }).waitFor();
  for (const [tile, value] of [
    ["In vault", "9"],
    ["Done", "6"],
    ["Working", "2"],
    ["Errors", "1"],
  ]) {
    await expectText(page.getByTestId(`tile-${tile}`), value);
  }
  check((await page.locator(".recent-row").count()) === 6, "six recent rows");
  await expectText(page.locator(".recent-row"), "Untitled file");
  await expectText(page.locator(".recent-row"), "Image 3fa2b1c0");
  await expectText(page.locator("p"), "Indexing Image 3fa2b1c0…");
  check((await page.locator(".preview-banner").count()) === 0, "no preview banner inside the application");
  await context.close();
});

await journey("desktop: adding files partly fails → the native message is shown and the copied file listed", async () => {
  const { page, context } = await openPage({ native: { addFails: true, empty: true } });
  await nav(page, "Upload");
  await page.getByRole("button", { name: "Add files", exact: true }).click();
  await expectText(page.getByTestId("notice"), "Could not copy report.pdf: Permission denied (os error 13)");
  await expectText(page.getByTestId("file-row"), "slides.pdf");
  await context.close();
});

await journey("desktop: rename keeps a non-Markdown extension and Markdown gets .md", async () => {
  const { page, context } = await openPage({ native: {} });
  await nav(page, "Upload");
  const row = page.getByTestId("file-row").filter({ hasText: "config.json" });
  await row.getByRole("button", { name: "Rename" }).click();
  const input = page.getByRole("dialog", { name: "Rename file" }).getByRole("textbox");
  check((await input.inputValue()) === "config", "dialog opens with the stem");
  await input.fill("settings");
  await input.press("Enter");
  await page.getByRole("dialog", { name: "Rename file" }).waitFor({ state: "detached" });
  const renames = await page.evaluate(() => window.__calls.filter((c) => c.command === "rename_vault_file"));
  check(renames.at(-1).args.newName === "settings.json", `sent ${renames.at(-1).args.newName}`);
  await expectText(page.getByTestId("file-row"), "settings.json");

  const md = page.getByTestId("file-row").filter({ hasText: "q3 report final" });
  await md.getByRole("button", { name: "Rename" }).click();
  check((await input.inputValue()) === "q3_report-final", "markdown stem without .md");
  await input.fill("Q3 report");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("dialog", { name: "Rename file" }).waitFor({ state: "detached" });
  const last = await page.evaluate(() => window.__calls.filter((c) => c.command === "rename_vault_file").at(-1));
  check(last.args.newName === "Q3 report.md", `sent ${last.args.newName}`);
  await context.close();
});

await journey("desktop: a drop on the window adds the dropped paths; polling shows indexing finish", async () => {
  const { page, context } = await openPage({ native: { indexing: 400 } });
  await nav(page, "Upload");
  await page.waitForFunction(() => window.__listening("lirvex-drag-drop") === 1);
  await page.evaluate(() => window.__emit("lirvex-drag-drop", { type: "enter", paths: ["/tmp/a.md"] }));
  await expectText(page.locator(".drop-layer"), "Drop files or a folder to add them");
  await page.evaluate(() =>
    window.__emit("lirvex-drag-drop", { type: "drop", paths: ["/home/ada/Desktop/trip.md", "/home/ada/Desktop/pics"] }),
  );
  await page.locator(".drop-layer").waitFor({ state: "detached" });
  await expectText(page.getByTestId("notice"), "Added 2 files. Watch Recent until each says Done.");
  const drop = await page.evaluate(() => window.__calls.find((c) => c.command === "add_paths_to_vault"));
  check(drop.args.paths.length === 2 && drop.args.paths[0] === "/home/ada/Desktop/trip.md", "paths passed on");
  await expectText(page.getByRole("status"), "Processing");
  // the stand-in indexer finishes every queued file; the status box leaves, every recent row says Done
  await page.getByRole("status").waitFor({ state: "detached", timeout: 15000 });
  const pending = await page.getByTestId("file-row").filter({ hasText: /Pending|Processing/ }).count();
  check(pending === 0, `${pending} rows still pending`);
  await nav(page, "Home");
  check((await page.evaluate(() => window.__listening("lirvex-drag-drop"))) === 0, "drop subscription ended");
  await context.close();
});

await journey("desktop: search by name and by keyword", async () => {
  const { page, context } = await openPage({ native: {} });
  await nav(page, "Search");
  await page.getByRole("textbox", { name: "Search" }).fill("  Report ");
  await expectText(page.getByTestId("search-info"), /^1 of \d+ files match the filter$/);
  await page.getByRole("textbox", { name: "Search" }).fill("");
  await page.getByRole("combobox", { name: "Search mode" }).selectOption("keyword");
  await page.getByRole("textbox", { name: "Search" }).fill("pilot");
  await page.getByRole("main").getByRole("button", { name: "Search", exact: true }).click();
  await expectText(page.getByTestId("hit-result"), "Quarterly planning notes");
  await expectText(page.getByTestId("hit-result"), "1.000");
  const call = await page.evaluate(() => window.__calls.find((c) => c.command === "search_vault"));
  check(call.args.query === "pilot" && call.args.mode === "keyword" && call.args.topK === 10, JSON.stringify(call.args));
  await context.close();
});

await journey("desktop: native events move the shell and signed-out users see the onboarding", async () => {
  const { page, context } = await openPage({ native: {} });
  await page.getByRole("heading", { name: "Home" }).waitFor();
  const alerts = [];
  page.on("dialog", (d) => {
    alerts.push(d.message());
    d.accept();
  });
  await page.evaluate(() => window.__emit("desktop-vault-import-complete", { count: 3 }));
  await page.getByRole("heading", { name: "Upload" }).waitFor();
  // the window's own notice, not the web view's alert with the page's address for a title
  const notice = page.getByRole("alertdialog");
  await expectText(notice, "Imported 3 file(s) into your vault.");
  check(await notice.getByRole("button", { name: "OK" }).evaluate((el) => el === document.activeElement), "OK has focus");
  await page.keyboard.press("Enter");
  await notice.waitFor({ state: "detached" });
  check(alerts.length === 0, `web view alerts: ${JSON.stringify(alerts)}`);
  await page.evaluate(() => window.__emit("desktop-integrations-connected", "github"));
  await page.getByRole("heading", { name: "Connections" }).waitFor();
  await context.close();

  const second = await openPage({ native: { needsOnboarding: true } });
  await second.page.getByRole("heading", { name: "Why Lirvex?" }).waitFor();
  await second.context.close();
});

await journey("desktop: onboarding signs in through the browser, answers, picks the vault, lands on Home", async () => {
  const { page, context } = await openPage({ native: { signedOut: true } });
  await page.getByRole("heading", { name: "Sign in or create an account" }).waitFor();
  await page.getByRole("button", { name: "Log in / Sign up" }).click();
  // the stand-in browser signs in and the native side sends "desktop-auth-complete"
  await page.getByRole("heading", { name: "Why Lirvex?" }).waitFor();
  const click = (name) => page.getByRole("button", { name, exact: true }).click();
  for (const name of ["Build faster with AI coding tools", "Continue", "Cursor", "Claude Code", "Continue", "Individual", "Continue"]) {
    await click(name);
  }
  await click("Friend or colleague");
  // from the keyboard: the new step starts at its heading, not on a footer button left where Continue was
  await page.getByRole("button", { name: "Continue", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Appearance", level: 2 }).waitFor();
  await page.waitForFunction(() => document.activeElement?.textContent === "Appearance");
  const sent = await page.evaluate(() => window.__calls.find((c) => c.command === "submit_desktop_onboarding").args);
  check(JSON.stringify(sent.aiTools) === '["Cursor","Claude Code"]' && sent.referralSource === "Friend or colleague", JSON.stringify(sent));
  await click("Continue");
  await click("Choose folder");
  await page.getByRole("heading", { name: "Choose features" }).waitFor();
  await click("Continue");
  await page.getByRole("heading", { name: "Home", level: 1 }).waitFor();
  await expectText(page.locator("p"), "/home/ada/Shared Vault");
  await context.close();
});

await journey("desktop: Settings adds and removes a watch folder, runs a backup with progress and cancel", async () => {
  const { page, context } = await openPage({ native: { stepMs: 400 } });
  await nav(page, "Settings");
  await page.getByText("No watch folders yet.").waitFor();
  await page.getByRole("button", { name: "Add watch folder" }).click();
  await expectText(page.getByTestId("watch-folder"), "/home/ada/Papers");
  await page.getByTestId("watch-folder").getByRole("button", { name: "Remove" }).click();
  await page.getByText("No watch folders yet.").waitFor();

  await page.getByRole("button", { name: "Upload local → cloud" }).click();
  const block = page.getByTestId("cloud-progress");
  await expectText(block, /Uploading text [2-7]\/8/);
  // the bar and the figure beside it come from the same event
  const shown = await block.evaluate((el) => ({
    text: el.textContent,
    width: el.querySelector('[role="progressbar"]').firstElementChild.style.width,
  }));
  check(shown.text.includes(shown.width), `bar at ${shown.width} beside "${shown.text}"`);
  await block.getByRole("button", { name: "Cancel" }).click();
  await block.waitFor({ state: "detached", timeout: 5000 });
  await expectText(page.getByTestId("cloud-result"), /^Cancelled after \d of 8 files\.$/);
  await page.getByRole("button", { name: "Download cloud → local" }).click();
  await expectText(page.getByTestId("cloud-result"), "cloud_pull_now is not available yet");
  await context.close();
});

await journey("desktop: Features installs with a progress bar; the update dialog opens from Settings", async () => {
  const { page, context } = await openPage({ native: { stepMs: 300 } });
  await nav(page, "Features");
  const row = page.getByTestId("feature-row").filter({ hasText: "Text in images" });
  await row.getByRole("button", { name: "Install" }).click();
  await expectText(row, /Downloading… (25|50|75)%/);
  // the bar and the line above it come from the same event
  const shown = await row.evaluate((el) => ({
    text: el.textContent,
    width: el.querySelector('[role="progressbar"]')?.firstElementChild.style.width,
  }));
  check(shown.width && shown.text.includes(`Downloading… ${shown.width}`), `bar at ${shown.width} beside "${shown.text}"`);
  await expectText(row, "Installed", 8000);
  check((await row.getByRole("progressbar").count()) === 0, "the bar leaves after the install");
  await nav(page, "Settings");
  await page.getByRole("button", { name: "Check for updates" }).click();
  await expectText(page.getByRole("dialog"), "You're up to date");
  await page.getByRole("dialog").getByRole("button", { name: "Close" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await context.close();
});

await journey("desktop: a signed update shows its progress from the updater's events, then restarts", async () => {
  const { page, context } = await openPage({ native: { update: { signed: true } } });
  await page.getByRole("heading", { name: "Home" }).waitFor();
  await page.getByTestId("tile-In vault").filter({ hasText: "9" }).waitFor();
  const early = await page.evaluate(() => window.__calls.map((c) => c.command));
  check(!early.includes("check_for_updates"), "an update check ran before anyone asked for one");
  check((await page.getByRole("dialog").count()) === 0, "a dialog opened by itself");
  const dialog = await openUpdateDialog(page);
  await dialog.getByRole("button", { name: "Update & restart" }).click();
  await expectText(dialog, "Looking for a signed in-app update…");
  const bar = dialog.getByRole("progressbar");
  // Waits for the fake to reach its next step, releases it, then for the dialog to show what it sent.
  const step = async (text, percent) => {
    await page.waitForFunction(() => window.__updateNext());
    await expectText(dialog, text);
    await page.waitForFunction(
      (p) => document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") === String(p),
      percent,
    );
  };
  await step("Downloading update…", 0);
  check((await bar.locator("div").first().getAttribute("style")).includes("width: 4%"), "the bar starts at 4 %");
  // the download fills the first 40 % of one bar, the package manager's phases the rest
  await step("Downloading update…", 20);
  await step("Downloading update…", 39);
  await step("Downloaded and verified. Preparing to install…", 40);
  await step("Waiting for another install to finish…", 40);
  await step("Installing", 70);
  await step("Installing", 70);
  check(await dialog.getByRole("button", { name: "Updating…" }).isDisabled(), "no second run while busy");
  // the disabled button does not take the keyboard out of the dialog
  check(await page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement)), "focus left the dialog");
  await page.waitForFunction(() => window.__updateNext());
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "plugin:process|restart"));
  await context.close();
});

await journey("desktop: without a signed update the installer is downloaded; a refused one opens the download page", async () => {
  for (const installError of [null, "Update refused: signature does not match the file"]) {
    const { page, context } = await openPage({ native: { update: { signed: false, installError } } });
    const dialog = await openUpdateDialog(page);
    await dialog.getByRole("button", { name: "Update & restart" }).click();
    const shown = installError ??
      "Downloaded lirvex-update-lirvex_0.2.0_amd64.deb. Open the installer to finish updating, then quit this app.";
    await expectText(dialog.getByTestId("update-message"), shown);
    check(await dialog.getByRole("button", { name: "Update & restart" }).isEnabled(), "the buttons come back");
    const calls = await page.evaluate(() => window.__calls);
    const install = calls.find((c) => c.command === "install_desktop_update");
    check(install?.args.downloadUrl === "https://lirvex.app/dl/lirvex_0.2.0_amd64.deb", "the installer's address");
    const opened = calls.filter((c) => c.command === "open_external_url").map((c) => c.args.url);
    // never the refused package itself
    const expected = installError ? ["https://lirvex.app/download"] : [];
    check(JSON.stringify(opened) === JSON.stringify(expected), `download page opened: ${JSON.stringify(opened)}`);
    check(!calls.some((c) => c.command === "plugin:process|restart"), "no restart without a signed update");
    await context.close();
  }
});

await journey("desktop: a signed update not installed in place goes to the installer or shows why, never restarting", async () => {
  const handedOver = "Downloaded lirvex-update-lirvex_0.2.0_amd64.deb. Open the installer to finish updating, then quit this app.";
  const failure = "Failed to install: unmet dependency libfoo";
  for (const update of [{ signed: true, handedOver }, { signed: true, installFails: failure }]) {
    const { page, context } = await openPage({ native: { update } });
    const dialog = await openUpdateDialog(page);
    await dialog.getByRole("button", { name: "Update & restart" }).click();
    for (let i = 0; i < 8; i++) await page.waitForFunction(() => window.__updateNext());
    await expectText(dialog.getByTestId("update-message"), update.handedOver ?? failure);
    const calls = await page.evaluate(() => window.__calls);
    check(!calls.some((c) => c.command === "plugin:process|restart"), "restarted although nothing was installed");
    const opened = calls.filter((c) => c.command === "open_external_url").map((c) => c.args.url);
    const expected = update.installFails ? ["https://lirvex.app/download"] : [];
    check(JSON.stringify(opened) === JSON.stringify(expected), `opened ${JSON.stringify(opened)}`);
    await context.close();
  }
});

await journey("layout: long update notes at 900x600 keep the card, its heading and both buttons on screen", async () => {
  const notes = Array.from({ length: 60 }, (_, i) => `Change ${i + 1}: search, imports and the window were made faster and steadier.`).join(" ");
  const { page, context } = await openPage({ native: { update: { signed: true, notes } }, size: [900, 600] });
  const dialog = await openUpdateDialog(page);
  const viewport = page.viewportSize();
  const onScreen = async (locator, what) => {
    const box = await locator.boundingBox();
    check(box && box.y >= 0 && box.y + box.height <= viewport.height, `${what} is off screen at ${JSON.stringify(box)}`);
  };
  await onScreen(dialog.locator(".modal-card"), "the card");
  await onScreen(dialog.getByRole("heading"), "the heading");
  await onScreen(dialog.getByRole("button", { name: "Close" }), "Close");
  await onScreen(dialog.getByRole("button", { name: "Update & restart" }), "Update & restart");
  // the notes scroll inside the card
  const notesBox = dialog.locator(".update-notes");
  await notesBox.hover();
  await page.mouse.wheel(0, 400);
  await page.waitForFunction(() => document.querySelector(".update-notes").scrollTop > 0);
  await context.close();
});

await journey("desktop: a failed restart after the update installed says what to do and offers no second run", async () => {
  const restartFails = "could not start the new version: Permission denied";
  const { page, context } = await openPage({ native: { update: { signed: true, restartFails } } });
  const dialog = await openUpdateDialog(page);
  await dialog.getByRole("button", { name: "Update & restart" }).click();
  for (let i = 0; i < 8; i++) await page.waitForFunction(() => window.__updateNext());
  await expectText(dialog.getByTestId("update-message"), "Version 0.2.0 is installed, but Lirvex could not restart by itself.");
  await expectText(dialog.getByRole("heading"), "Update installed");
  check((await dialog.getByRole("button", { name: "Update & restart" }).count()) === 0, "the update is offered again");
  await dialog.locator("summary", { hasText: "Details" }).click();
  await expectText(dialog.locator("details pre"), restartFails);
  const calls = await page.evaluate(() => window.__calls.map((c) => c.command));
  check(calls.filter((c) => c === "plugin:updater|download_and_install").length === 1, "installed twice");
  check(!calls.includes("open_external_url"), "the download page opened for an installed update");
  await context.close();
});

await journey("desktop: leaving Features during an install keeps it; a queued one waits; a failure waits at its row", async () => {
  const { page, context } = await openPage({ native: { holdInstalls: true } });
  await nav(page, "Features");
  const row = (name) => page.getByTestId("feature-row").filter({ hasText: name });
  await row("Text in images").getByRole("button", { name: "Install" }).click();
  await expectText(row("Text in images"), "Downloading");
  await row("Video & audio").getByRole("button", { name: "Install" }).click();
  await expectText(row("Video & audio"), "Queued. Starts when the install before it ends.");
  await nav(page, "Home");
  await page.getByRole("heading", { name: "Home", level: 1 }).waitFor();
  await nav(page, "Features");
  await expectText(row("Text in images"), "Downloading");
  check((await row("Text in images").getByRole("progressbar").getAttribute("aria-valuenow")) === "30", "the bar was lost");
  check(await row("Text in images").getByRole("button", { name: "Installing…" }).isDisabled(), "Install is enabled again");
  check(await row("Video & audio").getByRole("button", { name: "Queued" }).isDisabled(), "the queued install is not shown");
  await nav(page, "Settings");
  await page.getByText("Version 0.1.27").waitFor();
  await page.evaluate(() => window.__finishInstall("ocr", "Another program is installing software. Try again when it has finished."));
  // the queued one starts by itself
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "install_feature").length === 2);
  await nav(page, "Features");
  const failure = row("Text in images").getByRole("alert");
  await expectText(failure, "Another program is installing software.");
  const box = await failure.boundingBox();
  const viewport = page.viewportSize();
  check(box && box.y + box.height <= viewport.height, `the failure is out of view at ${JSON.stringify(box)}`);
  await failure.locator("summary", { hasText: "Details" }).click();
  await expectText(failure.locator("pre"), "E: Could not get lock");
  await expectText(row("Video & audio"), "Downloading");
  await page.evaluate(() => window.__finishInstall("video", null));
  await expectText(row("Video & audio"), "Installed", 8000);
  await context.close();
});

await journey("layout: header spacing, placeholders at 4.5:1, the vault folder's name at 900 px, screens open at the top", async () => {
  for (const theme of ["light", "dark"]) {
    const { page, context } = await openPage({ theme, storedTheme: theme, native: {}, size: [900, 600] });
    await nav(page, "Search");
    const gap = await page.locator(".page-header").evaluate((el) => {
      const [title, text] = [el.querySelector("h1"), el.querySelector("p")].map((e) => e.getBoundingClientRect());
      return { gap: text.top - title.bottom, margin: getComputedStyle(el.querySelector("p")).marginTop };
    });
    check(gap.margin === "6.4px" && Math.round(gap.gap) === 6, `space under the title ${JSON.stringify(gap)}`);
    const placeholder = await page.getByRole("textbox", { name: "Search" }).evaluate((input) => {
      const parse = (t) => t.match(/[\d.]+/g).map(Number);
      const lum = ([r, g, b]) => {
        const l = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * l(r) + 0.7152 * l(g) + 0.0722 * l(b);
      };
      const fg = parse(getComputedStyle(input, "::placeholder").color);
      const bg = parse(getComputedStyle(input).backgroundColor);
      const alpha = fg.length > 3 ? fg[3] : 1;
      const shown = fg.slice(0, 3).map((c, i) => c * alpha + bg[i] * (1 - alpha));
      const [hi, lo] = [lum(shown), lum(bg)].sort((a, b) => b - a);
      return (hi + 0.05) / (lo + 0.05);
    });
    check(placeholder >= 4.5, `${theme}: placeholder at ${placeholder.toFixed(2)}:1`);

    await nav(page, "Settings");
    await page.getByText("Version 0.1.27").waitFor();
    await page.getByRole("main").evaluate((main) => (main.scrollTop = main.scrollHeight));
    check((await page.getByRole("main").evaluate((main) => main.scrollTop)) > 0, "Settings did not scroll");
    await nav(page, "Features");
    await page.getByTestId("feature-row").first().waitFor();
    check((await page.getByRole("main").evaluate((main) => main.scrollTop)) === 0, "Features opened scrolled down");

    await page.evaluate(() => (window.__account.vault = "/home/ada/Documents/Projects/Research notes/2025/Lirvex Vault"));
    await nav(page, "Upload");
    const line = page.getByTestId("vault-path");
    await line.waitFor();
    const cut = await line.evaluate((el) => {
      const [head, tail] = el.children;
      return { headCut: head.scrollWidth > head.clientWidth, tailWhole: tail.scrollWidth <= tail.clientWidth, tail: tail.textContent };
    });
    check(cut.tail === "/Lirvex Vault" && cut.tailWhole && cut.headCut, `vault path at 900 px ${JSON.stringify(cut)}`);
    await shot(page, `upload-vault-path-${theme}-900`);
    // A long last folder name takes the room: the start still shows its root and a few letters, never a bare "..".
    await page.evaluate(() => (window.__account.vault = "/home/ada/Documents/Research notes/Lirvex Vault of the quarterly planning work"));
    await nav(page, "Home");
    await nav(page, "Upload");
    await expectText(line, "quarterly planning work");
    const start = await line.evaluate((el) => el.children[0].clientWidth / parseFloat(getComputedStyle(el.children[0]).fontSize));
    check(start >= 2.5, `the vault path's start is cut to ${start.toFixed(2)} em at 900 px`);
    await context.close();
  }
});

await journey("desktop: the update dialog holds the keyboard until it is closed, then gives focus back", async () => {
  const { page, context } = await openPage({ native: { update: { signed: true } } });
  await nav(page, "Settings");
  const opener = page.getByRole("button", { name: "Check for updates" });
  await opener.focus();
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await expectText(dialog.getByRole("heading"), "Update available");
  const inDialog = () => page.evaluate(() => document.querySelector('[role="dialog"]').contains(document.activeElement));
  check(await inDialog(), "focus did not move into the dialog");
  const seen = new Set();
  for (const key of ["Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    check(await inDialog(), `${key} left the dialog`);
    seen.add(await page.evaluate(() => document.activeElement.textContent.trim()));
  }
  check(seen.has("Close") && seen.has("Update & restart"), `Tab reached ${JSON.stringify([...seen])}`);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 5000 });
  check(await opener.evaluate((el) => el === document.activeElement), "focus did not return to Check for updates");

  // Once "Update & restart" runs both buttons are disabled: the keyboard still stays in the dialog, and neither
  // Escape nor a click on the backdrop hides it while the run goes on.
  await page.keyboard.press("Enter");
  await expectText(dialog.getByRole("heading"), "Update available");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  check((await page.evaluate(() => document.activeElement.textContent.trim())) === "Update & restart", "Tab to Update & restart");
  await page.keyboard.press("Enter");
  await dialog.getByRole("button", { name: "Updating…" }).waitFor();
  for (const key of ["Tab", "Shift+Tab", "Tab"]) {
    await page.keyboard.press(key);
    check(await inDialog(), `${key} left the dialog while the update runs`);
  }
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  // the run goes on to its end in the same dialog
  for (let i = 0; i < 8; i++) await page.waitForFunction(() => window.__updateNext());
  await expectText(dialog.getByRole("heading"), "Update installed");
  await context.close();
});

await journey("dark theme: the filled part of every progress bar stands out from its track and its card", async () => {
  const { page, context } = await openPage({ theme: "dark", storedTheme: "dark", native: { update: { signed: true }, stepMs: 400 } });
  await nav(page, "Settings");
  await page.getByRole("button", { name: "Upload local → cloud" }).click();
  const block = page.getByTestId("cloud-progress");
  await expectText(block, /Uploading text [2-6]\/8/);
  await block.scrollIntoViewIfNeeded();
  const measure = () =>
    Promise.all([
      page.evaluate(paintedContrast, ['[role="progressbar"] > .progress-fill', '[role="progressbar"]', true]),
      page.evaluate(paintedContrast, ['[role="progressbar"] > .progress-fill', ".surface-card", true]),
    ]);
  const [settingsTrack, settingsCard] = await measure();
  await shot(page, "settings-progress-dark");
  await block.getByRole("button", { name: "Cancel" }).click();
  await block.waitFor({ state: "detached", timeout: 8000 });

  const dialog = await openUpdateDialog(page);
  await dialog.getByRole("button", { name: "Update & restart" }).click();
  // "Started", then half of the bytes
  for (let i = 0; i < 2; i++) await page.waitForFunction(() => window.__updateNext());
  await page.waitForFunction(() => document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow") === "20");
  await page.waitForTimeout(300); // the width's transition
  const [dialogTrack, dialogCard] = await measure();
  await shot(page, "update-progress-dark");
  for (const [where, measured] of Object.entries({ settingsTrack, settingsCard, dialogTrack, dialogCard })) {
    check(measured.length === 1 && measured[0].ratio >= 3, `${where}: fill contrast ${JSON.stringify(measured)}`);
  }
  await context.close();
});

await journey("light theme: status badges read at 4.5:1; the update card keeps its own spacing", async () => {
  const { page, context } = await openPage({ theme: "light", storedTheme: "light", native: { update: { signed: true } } });
  await page.getByTestId("tile-In vault").filter({ hasText: "9" }).waitFor();
  for (const screenName of ["Home", "Upload"]) {
    await nav(page, screenName);
    await page.locator(".badge-error").first().waitFor();
    const badges = await page.evaluate(paintedContrast, [".badge-indexed, .badge-processing, .badge-error", null, false]);
    const texts = new Set(badges.map((b) => b.text));
    check(texts.has("Processing") && texts.has("Error"), `${screenName} badges ${JSON.stringify([...texts])}`);
    const low = badges.filter((b) => b.ratio < 4.5);
    check(low.length === 0, `${screenName}: badges below 4.5:1 ${JSON.stringify(low)}`);
  }
  const dialog = await openUpdateDialog(page);
  const gaps = await dialog.evaluate((el) => {
    const card = el.querySelector(".update-card");
    const blocks = [...card.children].map((c) => c.getBoundingClientRect());
    return blocks.slice(1).map((b, i) => Math.round(b.top - blocks[i].bottom));
  });
  // heading 0.5rem, versions line 0.75rem, notes 1rem above the buttons
  check(JSON.stringify(gaps) === JSON.stringify([8, 12, 16]), `spaces between the card's blocks ${JSON.stringify(gaps)}`);
  await context.close();
});

await journey("desktop: Connections writes a client configuration and copies the Claude Code line", async () => {
  const { page, context } = await openPage({ native: {} });
  await nav(page, "Connections");
  await page.getByRole("button", { name: /Connect to Cursor/ }).click();
  await expectText(page.getByTestId("client-result"), "Wrote the lirvex entry into /home/ada/.cursor/mcp.json.");
  await expectText(page.getByRole("button", { name: /Connect to Cursor/ }), "Configured");
  await page.getByRole("button", { name: /Connect to Claude Code/ }).click();
  await page.getByRole("button", { name: /Command copied/ }).waitFor();
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  check(clip === "claude mcp add lirvex -- /opt/lirvex/lirvex_desktop --mcp", `clipboard holds ${clip}`);
  await expectText(page.getByRole("button", { name: /Import from GitHub/ }), "Linked");
  await expectText(page.getByTestId("account-labels"), "GitHub: ada-l");
  await context.close();
});

await journey("desktop: at the minimum size the address field, the list rows and their buttons fit", async () => {
  const { page, context } = await openPage({ native: {}, size: [900, 600] });
  await nav(page, "Upload");
  await page.getByTestId("file-row").first().waitFor();
  const fit = await page.evaluate(() => {
    const input = document.querySelector('input[aria-label="YouTube or web page URL"]');
    const placeholderWidth = (() => {
      const c = document.createElement("canvas").getContext("2d");
      c.font = getComputedStyle(input).font;
      return c.measureText(input.placeholder).width;
    })();
    const area = document.querySelector(".list-area").getBoundingClientRect();
    const visibleRows = [...document.querySelectorAll('[data-testid="file-row"]')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= area.top && b.bottom <= area.bottom;
    }).length;
    const wrapped = [...document.querySelectorAll(".file-actions")].filter((el) => {
      const tops = new Set([...el.children].map((c) => Math.round(c.getBoundingClientRect().top)));
      return tops.size > 1;
    }).length;
    return { inputWidth: input.clientWidth, placeholderWidth, visibleRows, wrapped, pageScroll: document.documentElement.scrollWidth };
  });
  check(fit.inputWidth >= fit.placeholderWidth, `address field ${fit.inputWidth}px for a ${fit.placeholderWidth.toFixed(0)}px placeholder`);
  check(fit.visibleRows >= 4, `${fit.visibleRows} rows visible`);
  check(fit.wrapped === 0, `${fit.wrapped} rows with wrapped buttons`);
  check(fit.pageScroll <= 900, `page is ${fit.pageScroll}px wide`);
  check((await page.getByTestId("content-titlebar").count()) === 0, "no empty title strip off a Mac");
  await context.close();
});

await journey("desktop: every screen's title stands at the same place in a wide window", async () => {
  const { page, context } = await openPage({ native: {}, size: [1600, 900] });
  const lefts = {};
  for (const label of ["Home", "Upload", "Connections", "Search", "Features", "Settings"]) {
    await nav(page, label);
    const title = page.getByRole("main").getByRole("heading", { level: 1 });
    await title.waitFor();
    lefts[label] = Math.round((await title.boundingBox()).x);
  }
  check(new Set(Object.values(lefts)).size === 1, `title positions ${JSON.stringify(lefts)}`);
  await context.close();
});

// Every screen, light and dark, at the default and at the minimum window size.
const sizes = [
  [1200, 800],
  [900, 600],
];
for (const theme of ["light", "dark"]) {
  for (const size of sizes) {
    const tag = `${theme}-${size[0]}x${size[1]}`;
    await journey(`screenshots of every screen with a stand-in vault (${tag})`, async () => {
      const { page, context } = await openPage({ theme, storedTheme: theme, native: {}, size });
      await page.getByRole("heading", { name: "Home" }).waitFor();
      await page.getByTestId("tile-In vault").filter({ hasText: "9" }).waitFor();
      await shot(page, `home-${tag}`);
      await nav(page, "Upload");
      await page.getByTestId("file-row").first().waitFor();
      await shot(page, `upload-recent-${tag}`);
      await page.getByRole("tab", { name: /History/ }).click();
      await page.getByTestId("file-row").first().waitFor();
      await shot(page, `upload-history-${tag}`);
      await page.getByRole("tab", { name: /Recent/ }).click();
      await page.getByTestId("file-row").filter({ hasText: "config.json" }).getByRole("button", { name: "Rename" }).click();
      await shot(page, `rename-dialog-${tag}`);
      await page.keyboard.press("Escape");
      await page.evaluate(() => window.__emit("lirvex-drag-drop", { type: "enter", paths: ["/tmp/x.pdf"] }));
      await page.locator(".drop-layer").waitFor();
      await shot(page, `upload-dragging-${tag}`);
      await page.evaluate(() => window.__emit("lirvex-drag-drop", { type: "leave" }));
      await nav(page, "Connections");
      await page.getByRole("button", { name: /Connect to Cursor/ }).click();
      await page.getByTestId("client-result").waitFor();
      await page.getByRole("button", { name: "Copy MCP config" }).click();
      await page.getByTestId("mcp-snippet").waitFor();
      await shot(page, `connections-${tag}`);
      await nav(page, "Search");
      await page.getByTestId("name-result").first().waitFor();
      await shot(page, `search-name-${tag}`);
      await page.getByRole("combobox", { name: "Search mode" }).selectOption("semantic");
      await page.getByRole("textbox", { name: "Search" }).fill("pilot");
      await page.getByRole("main").getByRole("button", { name: "Search", exact: true }).click();
      await page.getByTestId("hit-result").first().waitFor();
      await shot(page, `search-semantic-${tag}`);
      await nav(page, "Features");
      await page.getByTestId("feature-row").first().waitFor();
      await shot(page, `features-${tag}`);
      await nav(page, "Settings");
      await page.getByText("Version 0.1.27").waitFor();
      await shot(page, `settings-${tag}`);
      await page.getByRole("button", { name: "Upload local → cloud" }).click();
      await page.getByTestId("cloud-progress").waitFor();
      await page.getByTestId("cloud-progress").scrollIntoViewIfNeeded();
      await shot(page, `settings-backup-${tag}`);
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Close" }).waitFor();
      await shot(page, `update-dialog-${tag}`);
      await context.close();

      const onboarding = await openPage({ theme, storedTheme: theme, native: { signedOut: true }, size });
      const op = onboarding.page;
      await op.getByRole("heading", { name: "Sign in or create an account" }).waitFor();
      await shot(op, `onboarding-auth-${tag}`);
      await op.getByRole("button", { name: "Log in / Sign up" }).click();
      await op.getByRole("heading", { name: "Why Lirvex?" }).waitFor();
      await op.getByRole("button", { name: "Share knowledge across a team" }).click();
      await shot(op, `onboarding-reason-${tag}`);
      await op.getByRole("button", { name: "Continue" }).click();
      await op.getByRole("button", { name: "Cursor", exact: true }).click();
      await shot(op, `onboarding-tools-${tag}`);
      await op.getByRole("button", { name: "Continue" }).click();
      await op.getByRole("button", { name: "Team" }).click();
      await op.getByRole("button", { name: "Continue" }).click();
      await op.getByRole("button", { name: "Product Hunt" }).click();
      await shot(op, `onboarding-referral-${tag}`);
      await op.getByRole("button", { name: "Continue" }).click();
      await op.getByRole("heading", { name: "Appearance", level: 2 }).waitFor();
      await op.getByRole("button", { name: "Continue" }).click();
      await shot(op, `onboarding-vault-${tag}`);
      await op.getByRole("button", { name: "Choose folder" }).click();
      await op.getByTestId("feature-row").first().waitFor();
      await shot(op, `onboarding-features-${tag}`);
      await onboarding.context.close();
    });
  }
}

// Figures for the closing note, and the windowing checked: the mounted rows stay few. Times are wall-clock in this headless browser.
await journey("measurement: 10,000 files", async () => {
  const { page, context } = await openPage({ native: { bulk: 10000 } });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const scriptSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration").value;
  await page.getByTestId("tile-In vault").filter({ hasText: "10000" }).waitFor({ timeout: 20000 });
  const timeClick = (label) =>
    page.evaluate(async (label) => {
      const t0 = performance.now();
      [...document.querySelectorAll("button")].find((b) => b.textContent.trim().startsWith(label)).click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    }, label);
  const openUpload = await timeClick("Upload");
  const openHistory = await timeClick("History");
  await page.getByTestId("file-row").first().waitFor();
  const mounted = await page.getByTestId("file-row").count();
  // The list is windowed: only the rows near the viewport exist, whatever the vault holds.
  check(mounted > 0 && mounted <= MAX_MOUNTED_ROWS, `${mounted} rows mounted for 10,000 files`);

  // Idle polls: the page's own script time, without the stand-in bridge's JSON work.
  const idle0 = await page.evaluate(() => ({ polls: window.__listCount, bridge: window.__bridgeMs }));
  const script0 = await scriptSeconds();
  await page.waitForTimeout(6000);
  const script1 = await scriptSeconds();
  const idle1 = await page.evaluate(() => ({ polls: window.__listCount, bridge: window.__bridgeMs }));
  const idlePolls = idle1.polls - idle0.polls;
  const idlePageMs = (script1 - script0) * 1000 - (idle1.bridge - idle0.bridge);

  // One file changes status between two polls.
  const oneChange = await page.evaluate(async () => {
    window.__fakeFiles()[3].status = "processing";
    const start = window.__listCount;
    while (window.__listCount === start) await new Promise((r) => setTimeout(r, 2));
    const t0 = performance.now();
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });

  // Jump through the whole History list in 120 strides of about 80 rows each, then to its end.
  const scroll = await page.evaluate(async () => {
    const area = document.querySelector(".list-area");
    const frames = [];
    let most = 0;
    for (let step = 1; step <= 121; step++) {
      const t0 = performance.now();
      area.scrollTop = step > 120 ? area.scrollHeight : (area.scrollHeight * step) / 121;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      frames.push(performance.now() - t0);
      most = Math.max(most, document.querySelectorAll('[data-testid="file-row"]').length);
    }
    // heights measured on the way may have grown the list: settle at the very end
    for (let i = 0; i < 5; i++) {
      area.scrollTop = area.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }
    frames.sort((a, b) => a - b);
    const last = [...document.querySelectorAll('[data-testid="file-row"] .file-name')].pop()?.textContent;
    return { steps: frames.length, median: frames[frames.length >> 1], worst: frames[frames.length - 1], most, last };
  });
  check(scroll.last === "note 09999", `the end of the list shows ${scroll.last}`);
  check(scroll.most <= MAX_MOUNTED_ROWS, `${scroll.most} rows mounted while scrolling`);
  const decode = await page.evaluate(() => {
    const text = JSON.stringify(window.__fakeFiles());
    const t0 = performance.now();
    for (let i = 0; i < 5; i++) JSON.parse(text);
    return { ms: (performance.now() - t0) / 5, kb: text.length / 1024 };
  });
  console.log(
    `     decoding one list_files answer of 10,000 files (${decode.kb.toFixed(0)} KB of JSON, the bridge's share of every poll): ${decode.ms.toFixed(0)} ms`,
  );
  console.log(`     open Upload with 10,000 files: ${openUpload.toFixed(0)} ms to the next frame`);
  console.log(`     switch to History (10,000 older files): ${openHistory.toFixed(0)} ms, ${mounted} rows mounted`);
  console.log(
    `     idle polling for 6 s (${idlePolls} file-list polls, 7 status polls): ${idlePageMs.toFixed(0)} ms of page script`,
  );
  console.log(`     one file changes status: ${oneChange.toFixed(0)} ms from the poll answer to the next frame`);
  console.log(
    `     jumping through all 10,000 rows in ${scroll.steps} strides: median ${scroll.median.toFixed(0)} ms, worst ${scroll.worst.toFixed(0)} ms per two frames; at most ${scroll.most} rows mounted`,
  );
  await context.close();
});

await browser.close();
await server.close();
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`screenshots: ${shotsDir}`);
console.log(`journeys: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
