import { Monitor, Moon, Sun, type LucideIcon } from "lucide-react";
import type { ThemeMode } from "../lib/theme";

export const themeOptions: { mode: ThemeMode; label: string; icon: LucideIcon }[] = [
  { mode: "light", label: "Light", icon: Sun },
  { mode: "dark", label: "Dark", icon: Moon },
  { mode: "system", label: "Auto", icon: Monitor },
];

interface ThemeSegmentProps {
  mode: ThemeMode;
  onChange: (mode: ThemeMode) => void;
  compact?: boolean;
}

export function ThemeSegment({ mode, onChange, compact = false }: ThemeSegmentProps) {
  return (
    <div className={compact ? "theme-segment compact" : "theme-segment"} role="group" aria-label="Appearance">
      {themeOptions.map((option) => {
        const Icon = option.icon;
        const active = option.mode === mode;
        const text = compact && option.mode === "system" ? "Auto" : option.label;
        return (
          <button
            key={option.mode}
            type="button"
            title={option.label}
            data-active={active ? "true" : "false"}
            aria-pressed={active}
            onClick={() => onChange(option.mode)}
          >
            <Icon size={14} aria-hidden="true" />
            {text}
          </button>
        );
      })}
    </div>
  );
}
