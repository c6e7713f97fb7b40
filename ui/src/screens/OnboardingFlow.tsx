import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import logo from "../assets/newicon.png";
import { FailureDetail } from "../components/FailureDetail";
import { FeatureList } from "../components/FeatureList";
import { LinkButton } from "../components/LinkButton";
import { ThemeSegment } from "../components/ThemeSegment";
import {
  get_desktop_onboarding_done,
  get_session,
  get_vault_path,
  start_login,
  submit_desktop_onboarding,
} from "../lib/commands";
import { splitDetails } from "../lib/details";
import { errorObjectText } from "../lib/errors";
import { listenEvent } from "../lib/ipc";
import { useVaultPicker } from "../lib/vaultPicker";
import type { ThemeMode } from "../lib/theme";
import { isMacPlatform } from "../routes";

export interface OnboardingFlowProps {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onComplete: () => void;
}

export const steps = ["auth", "reason", "tools", "audience", "referral", "theme", "vault", "features"] as const;
export type Step = (typeof steps)[number];

export const reasonOptions = [
  "Build faster with AI coding tools",
  "Store specs, docs, and screenshots",
  "Share knowledge across a team",
  "Reduce token costs on large files",
  "Other",
];
export const toolOptions = ["Cursor", "Claude Code", "Claude Desktop", "VS Code / Copilot", "ChatGPT", "Gemini", "Other"];
export const audienceOptions = ["Individual", "Team", "Business"];
export const referralOptions = [
  "X / Twitter",
  "YouTube",
  "Friend or colleague",
  "Google search",
  "Product Hunt",
  "Newsletter or blog",
  "Other",
];

// Where the flow starts for an account state; "done" ends it at once.
export function routeStep(loggedIn: boolean, onboardingDone: boolean, vaultPath: string | null): Step | "done" {
  if (!loggedIn) return "auth";
  if (!onboardingDone) return "reason";
  return vaultPath ? "done" : "vault";
}

// A tools choice toggles in and out; a newly chosen tool goes to the end.
export function toggleTool(list: string[], tool: string): string[] {
  return list.includes(tool) ? list.filter((t) => t !== tool) : [...list, tool];
}

function OnboardingOption({ label, selected, onClick }: { label: string; selected: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={selected ? "onboarding-option selected" : "onboarding-option"}
      aria-pressed={selected}
      onClick={onClick}
    >
      {label}
    </button>
  );
}

function OnboardingPanel({ body, footer }: { body: ReactNode; footer?: ReactNode }) {
  return (
    <div className="surface-card onboarding-panel">
      <div className="onboarding-body">{body}</div>
      {footer ? <div className="onboarding-footer">{footer}</div> : null}
    </div>
  );
}

export function OnboardingFlow({ themeMode, onThemeChange, onComplete }: OnboardingFlowProps) {
  const [step, setStep] = useState<Step>("auth");
  const [email, setEmail] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const [tools, setTools] = useState<string[]>([]);
  const [audience, setAudience] = useState<string | null>(null);
  const [referral, setReferral] = useState<string | null>(null);

  const route = useCallback(async () => {
    let answers;
    try {
      answers = await Promise.all([get_session(), get_vault_path(), get_desktop_onboarding_done()]);
    } catch {
      return;
    }
    const [session, vaultPath, done] = answers;
    const loggedIn = !!session?.logged_in;
    setEmail(loggedIn ? (session?.email ?? null) : null);
    const next = routeStep(loggedIn, !!done, vaultPath);
    if (next === "done") onComplete();
    else setStep(next);
  }, [onComplete]);

  useEffect(() => {
    route();
    const ends = [
      listenEvent("desktop-auth-complete", () => {
        route();
      }),
      listenEvent("desktop-auth-error", (payload) => {
        setError(typeof payload === "string" && payload ? payload : "Sign-in failed. Close the browser tab and try again.");
        setBusy(false);
      }),
    ];
    return () => ends.forEach((end) => end());
  }, [route]);

  // A new step replaces the button that moved to it: focus goes to the new step's heading, so the keyboard
  // starts at its top instead of on whatever footer button stands where the pressed one was.
  const stepHeading = useRef<HTMLHeadingElement>(null);
  // WebKitGTK blurs the sign-in button while it is disabled: once a failure is shown the keyboard goes back to it.
  const signInButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (busy || !error) return;
    const now = document.activeElement;
    if (now === null || now === document.body) signInButton.current?.focus();
  }, [busy, error]);
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    stepHeading.current?.focus();
  }, [step]);

  const go = (s: Step) => setStep(s);
  const back = () => setStep(steps[Math.max(0, steps.indexOf(step) - 1)]);
  const next = () => setStep(steps[Math.min(steps.length - 1, steps.indexOf(step) + 1)]);

  const signIn = async () => {
    setBusy(true);
    setError(null);
    try {
      await start_login();
    } catch (err) {
      setError(errorObjectText(err, "Sign-in failed"));
    } finally {
      setBusy(false);
    }
  };

  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      await submit_desktop_onboarding({ reason, audience, ai_tools: tools, referral_source: referral, skipped: false });
    } catch (err) {
      console.error("Onboarding answers were not sent:", err);
    } finally {
      setStep("theme");
      setBusy(false);
    }
  };

  const pickVault = useVaultPicker({
    onPicked: (picked) => {
      if (picked) setStep("features");
    },
    onError: (err) => setError(errorObjectText(err, "Could not select folder")),
  });
  const chooseVault = async () => {
    setBusy(true);
    setError(null);
    try {
      await pickVault();
    } finally {
      setBusy(false);
    }
  };

  const shownError = error ? splitDetails(error) : null;
  const errorLine = shownError ? (
    <div>
      <p className="body-sm error-text wrap-text" role="alert">
        {shownError.message}
      </p>
      <FailureDetail detail={shownError.detail} />
    </div>
  ) : null;

  const backContinue = (canContinue: boolean, onContinue: () => void) => (
    <div className="onboarding-pair">
      <button type="button" className="btn btn-ghost" onClick={back}>
        Back
      </button>
      <button type="button" className="btn btn-primary" disabled={!canContinue} onClick={onContinue}>
        Continue
      </button>
    </div>
  );

  const heading = (title: string, text?: string) => (
    <>
      <h2 className="headline-sm step-heading" ref={stepHeading} tabIndex={-1}>
        {title}
      </h2>
      {text ? <p className="body-sm">{text}</p> : null}
    </>
  );

  const options = (list: string[], isSelected: (o: string) => boolean, pick: (o: string) => void) => (
    <div className="onboarding-options">
      {list.map((o) => (
        <OnboardingOption key={o} label={o} selected={isSelected(o)} onClick={() => pick(o)} />
      ))}
    </div>
  );

  let panel: ReactNode;
  switch (step) {
    case "auth":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading(
                "Sign in or create an account",
                "Continues in your browser. When you finish, you return to this app automatically.",
              )}
              {errorLine}
            </>
          }
          footer={
            <div className="onboarding-column">
              <button type="button" className="btn btn-primary" disabled={busy} onClick={signIn} ref={signInButton}>
                {busy ? "Opening browser…" : "Log in / Sign up"}
              </button>
              {email ? (
                <button type="button" className="btn btn-outline" onClick={() => go("reason")}>
                  Continue as {email}
                </button>
              ) : null}
            </div>
          }
        />
      );
      break;
    case "reason":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("Why Lirvex?", "Help us tailor your experience.")}
              {options(reasonOptions, (o) => o === reason, setReason)}
            </>
          }
          footer={
            <div className="onboarding-pair end">
              <button type="button" className="btn btn-primary" disabled={!reason} onClick={next}>
                Continue
              </button>
            </div>
          }
        />
      );
      break;
    case "tools":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("Your AI stack", "Which tools do you use? (select all that apply)")}
              {options(toolOptions, (o) => tools.includes(o), (o) => setTools((t) => toggleTool(t, o)))}
            </>
          }
          footer={backContinue(tools.length > 0, next)}
        />
      );
      break;
    case "audience":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("Who are you?", "Individual, team, or business.")}
              {options(audienceOptions, (o) => o === audience, setAudience)}
            </>
          }
          footer={backContinue(!!audience, next)}
        />
      );
      break;
    case "referral":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("How did you find us?")}
              {options(referralOptions, (o) => o === referral, setReferral)}
              {errorLine}
            </>
          }
          footer={backContinue(!!referral && !busy, submit)}
        />
      );
      break;
    case "theme":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("Appearance", "Choose light or dark mode. You can change this later in Settings.")}
              <div>
                <ThemeSegment mode={themeMode} onChange={onThemeChange} />
              </div>
            </>
          }
          footer={backContinue(true, next)}
        />
      );
      break;
    case "vault":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading("Choose vault folder", "Pick the folder Lirvex should index on this computer.")}
              {errorLine}
            </>
          }
          footer={
            <div className="onboarding-column">
              <button type="button" className="btn btn-primary" disabled={busy} onClick={chooseVault}>
                {busy ? "Opening…" : "Choose folder"}
              </button>
              <button type="button" className="btn btn-ghost" onClick={back}>
                Back
              </button>
            </div>
          }
        />
      );
      break;
    case "features":
      panel = (
        <OnboardingPanel
          body={
            <>
              {heading(
                "Choose features",
                "The app itself stays small. Install only the tools you need. You can add more later from Features.",
              )}
              <FeatureList compact />
            </>
          }
          footer={backContinue(true, onComplete)}
        />
      );
      break;
  }

  const current = steps.indexOf(step);
  const mac = isMacPlatform();

  return (
    <div className="onboarding">
      {mac ? (
        <div className="onboarding-titlebar titlebar-drag">
          <div className="titlebar-no-drag row" style={{ gap: 10 }}>
            <img src={logo} alt="Lirvex" className="onboarding-mark" />
            <span className="headline-sm" style={{ fontSize: "0.95rem" }}>
              Lirvex
            </span>
          </div>
        </div>
      ) : null}
      <div className="onboarding-center">
        <div className={step === "features" ? "onboarding-column-outer wide" : "onboarding-column-outer"}>
          <div className="onboarding-intro">
            <img src={logo} alt="" className="onboarding-logo" />
            <h1 className="display-lg">Welcome to Lirvex</h1>
            <p className="body-md">Same account as the web app. Local indexing on your computer.</p>
          </div>
          <div className="step-bars" aria-label={`Step ${current + 1} of ${steps.length}`} role="img">
            {steps.map((s, i) => (
              <span
                key={s}
                className="step-bar"
                data-current={i === current ? "true" : "false"}
                style={{
                  width: i === current ? 28 : 10,
                  background: i <= current ? "var(--primary)" : "var(--outline-variant)",
                }}
              />
            ))}
          </div>
          {panel}
          <div className="onboarding-links">
            <LinkButton link="howItWorks">How it works</LinkButton>
            <LinkButton link="privacy">Privacy</LinkButton>
            <LinkButton link="help">Help</LinkButton>
          </div>
        </div>
      </div>
    </div>
  );
}
