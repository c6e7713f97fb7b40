import { FileText, LayoutDashboard, Link, Puzzle, Search, Settings, type LucideIcon } from "lucide-react";
import type { Route } from "./lib/types";

// The sidebar's screen entries, in order; "settings" sits apart in the Account group.
export const navItems: { id: Route; label: string; icon: LucideIcon }[] = [
  { id: "dashboard", label: "Home", icon: LayoutDashboard },
  { id: "documents", label: "Upload", icon: FileText },
  { id: "connections", label: "Connections", icon: Link },
  { id: "search", label: "Search", icon: Search },
  { id: "features", label: "Features", icon: Puzzle },
];

export const settingsItem = { id: "settings" as Route, label: "Settings", icon: Settings };

export function isMacPlatform(): boolean {
  if (typeof navigator === "undefined") return false;
  const text = navigator.platform || navigator.userAgent || "";
  return /mac|iphone|ipod|ipad/i.test(text);
}
