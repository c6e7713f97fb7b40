import { useLayoutEffect, useRef, type ReactNode } from "react";
import { FolderKanban, Mail, User, Users } from "lucide-react";
import logo from "../assets/newicon.png";
import { SUPPORT_ADDRESS } from "../lib/config";
import type { ThemeMode } from "../lib/theme";
import type { Route } from "../lib/types";
import { isMacPlatform, navItems, settingsItem } from "../routes";
import { LinkButton } from "./LinkButton";
import { NavButton } from "./NavButton";
import { ThemeSegment } from "./ThemeSegment";

interface SidebarLayoutProps {
  route: Route;
  onNavigate: (route: Route) => void;
  email: string | null;
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  children: ReactNode;
}

export function SidebarLayout({ route, onNavigate, email, themeMode, onThemeChange, children }: SidebarLayoutProps) {
  // The screens share one scrolling area: a screen opens at its top, not where the previous one was left.
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [route]);
  return (
    <div className="sidebar-layout">
      <aside className="sidebar">
        <div className="sidebar-title titlebar-drag" style={{ paddingLeft: isMacPlatform() ? 78 : 10 }}>
          <img src={logo} alt="" className="titlebar-no-drag" />
          <span className="titlebar-no-drag headline-sm" style={{ fontSize: "0.95rem" }}>
            Lirvex
          </span>
        </div>
        <nav className="sidebar-nav titlebar-no-drag" aria-label="Main">
          {navItems.map((item) => (
            <NavButton
              key={item.id}
              label={item.label}
              icon={item.icon}
              active={route === item.id}
              onClick={() => onNavigate(item.id)}
            />
          ))}
          <div className="font-label sidebar-group-label">Account</div>
          <NavButton
            label={settingsItem.label}
            icon={settingsItem.icon}
            active={route === settingsItem.id}
            onClick={() => onNavigate(settingsItem.id)}
          />
          <LinkButton link="team" className="btn btn-ghost nav-link">
            <Users size={16} aria-hidden="true" />
            Team
          </LinkButton>
          <LinkButton link="integrations" className="btn btn-ghost nav-link">
            <FolderKanban size={16} aria-hidden="true" />
            Integrations
          </LinkButton>
        </nav>
        <div className="sidebar-footer titlebar-no-drag">
          <div className="font-label">Appearance</div>
          <ThemeSegment mode={themeMode} onChange={onThemeChange} compact />
          {email ? (
            <div className="account-block">
              <div className="account-row">
                <div className="account-icon">
                  <User size={14} aria-hidden="true" />
                </div>
                <div style={{ minWidth: 0 }}>
                  <div className="font-label" style={{ fontSize: "0.65rem", color: "var(--on-surface-variant)" }}>
                    Signed in as
                  </div>
                  <p className="body-sm account-email" title={email}>
                    {email}
                  </p>
                </div>
              </div>
              <LinkButton
                link="support"
                className="btn btn-ghost support-link"
                title={`Email ${SUPPORT_ADDRESS}`}
                aria-label="Email support"
              >
                <Mail size={14} aria-hidden="true" />
                Support
              </LinkButton>
            </div>
          ) : null}
        </div>
      </aside>
      <div className="content-column">
        {/* The empty strip is room for a Mac window's own buttons; elsewhere the window has a real title bar. */}
        {isMacPlatform() ? <div className="content-titlebar titlebar-drag" data-testid="content-titlebar" /> : null}
        <main ref={main} className="content-main" data-scroll-root>{children}</main>
      </div>
    </div>
  );
}
