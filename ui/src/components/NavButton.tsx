import type { LucideIcon } from "lucide-react";

interface NavButtonProps {
  label: string;
  active: boolean;
  onClick: () => void;
  icon: LucideIcon;
}

export function NavButton({ label, active, onClick, icon: Icon }: NavButtonProps) {
  return (
    <button type="button" className="nav-button" aria-current={active ? "page" : undefined} onClick={onClick}>
      <Icon size={16} strokeWidth={active ? 2.25 : 1.75} aria-hidden="true" />
      {label}
    </button>
  );
}
