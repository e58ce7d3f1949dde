import { useEffect, useRef } from "react";
import { DropdownMenu, Tooltip } from "radix-ui";
import type { UserView } from "../../client/protocol";
import type { Connection } from "../../client/hubClient";
import { setLanguage } from "../../i18n/language";
import { setTheme, type ThemeChoice } from "../../shell/theme";
import { useDict, useLanguage, useTheme } from "../hooks";
import { Logo } from "../Logo";

const isApple = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || "");
export const shortcut = (letter: string) => `${isApple ? "⌘" : "Ctrl"} ${letter}`;

interface Props {
  user: UserView;
  labName: string;
  connection: Connection;
  collapsed: boolean;
  onCollapse: (collapsed: boolean) => void;
  query: string;
  onQuery: (q: string) => void;
  searchFocus: number;
  onSearchButton: () => void;
  onLogOut: () => void;
  // The help queue's entry with its popover.
  helpQueue?: React.ReactNode;
  // Add PCs with the number of PCs waiting to join (admins only).
  addPcs?: React.ReactNode;
  page: Page;
  onPage: (page: Page) => void;
  onChangePin: () => void;
}

export type Page = "lab" | "audit" | "settings" | "help" | "about";

function Tip({ text, children }: { text: string; children: React.ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>{text}</Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function PageEntry({ target, icon, label, current: page, collapsed, onPage }: {
  target: Page; icon: string; label: string; current: Page; collapsed: boolean; onPage: (page: Page) => void;
}) {
  const current = page === target;
  return (
    <Tip text={label}>
      <button
        type="button"
        className={`nav-item${current ? " active" : ""}`}
        aria-current={current ? "page" : undefined}
        aria-label={collapsed ? label : undefined}
        onClick={() => onPage(target)}
      >
        <span aria-hidden="true" className="nav-icon">{icon}</span>
        {!collapsed ? <span className="ellipsis">{label}</span> : null}
      </button>
    </Tip>
  );
}

export function Sidebar(p: Props) {
  const d = useDict();
  const lang = useLanguage();
  const theme = useTheme();
  const search = useRef<HTMLInputElement>(null);

  // Asked to focus the search: wait two frames for the sidebar to expand.
  useEffect(() => {
    if (p.searchFocus === 0) return;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        search.current?.focus();
        search.current?.select();
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
    };
  }, [p.searchFocus]);

  const toggleLabel = p.collapsed ? d.sidebar.expand : d.sidebar.collapse;
  const initial = (p.user.name.trim()[0] ?? "?").toUpperCase();
  const role = p.user.role === "admin" ? d.sidebar.labAdmin : d.sidebar.teacher;

  return (
    <Tooltip.Provider delayDuration={300}>
      <nav className={`sidebar${p.collapsed ? " collapsed" : ""}`} aria-label={d.sidebar.nav}>
        <div className="sidebar-top">
          {!p.collapsed ? (
            <div className="brand"><Logo size={24} /><span>{d.common.labControl}</span></div>
          ) : null}
          <Tip text={`${toggleLabel} (${shortcut("B")})`}>
            <button type="button" className="icon-button" aria-label={toggleLabel} onClick={() => p.onCollapse(!p.collapsed)}>
              {p.collapsed ? "»" : "«"}
            </button>
          </Tip>
        </div>
        {p.collapsed ? (
          <Tip text={p.query.trim() ? d.sidebar.searching(p.query.trim()) : `${d.sidebar.search} (${shortcut("F")})`}>
            <button type="button" className="icon-button" aria-label={d.sidebar.search} onClick={p.onSearchButton}>
              ⌕{p.query.trim() ? <span className="dot-mark" aria-hidden="true" /> : null}
            </button>
          </Tip>
        ) : (
          <input
            ref={search}
            type="search"
            className="search"
            placeholder={d.sidebar.search}
            aria-label={d.sidebar.search}
            value={p.query}
            onChange={(e) => p.onQuery(e.target.value)}
          />
        )}
        {!p.collapsed ? <h2 className="nav-heading">{d.sidebar.lab}</h2> : null}
        <ul className="nav-list">
          <li>
            <Tip text={p.labName || d.sidebar.lab}>
              <button
                type="button"
                className={`nav-item${p.page === "lab" ? " active" : ""}`}
                aria-current={p.page === "lab" ? "page" : undefined}
                onClick={() => p.onPage("lab")}
              >
                <span aria-hidden="true">▦</span>
                {!p.collapsed ? <span className="ellipsis">{p.labName || d.sidebar.lab}</span> : null}
              </button>
            </Tip>
          </li>
          {p.helpQueue ? <li>{p.helpQueue}</li> : null}
          {p.addPcs ? <li>{p.addPcs}</li> : null}
        </ul>
        <div className="sidebar-bottom">
          {p.user.role === "admin" ? (
            <>
              {!p.collapsed ? <h2 className="nav-heading">{d.sidebar.manage}</h2> : null}
              <ul className="nav-list">
                <li><PageEntry target="audit" icon="☰" label={d.sidebar.audit} current={p.page} collapsed={p.collapsed} onPage={p.onPage} /></li>
              </ul>
            </>
          ) : null}
          <ul className="nav-list">
            <li><PageEntry target="settings" icon="⚙" label={d.settings.nav} current={p.page} collapsed={p.collapsed} onPage={p.onPage} /></li>
            <li><PageEntry target="help" icon="?" label={d.sidebar.help} current={p.page} collapsed={p.collapsed} onPage={p.onPage} /></li>
            <li><PageEntry target="about" icon="i" label={d.about.nav} current={p.page} collapsed={p.collapsed} onPage={p.onPage} /></li>
          </ul>
          {p.connection !== "open" ? (
            <div className="status-box" role="status">
              {p.connection === "connecting" ? d.connection.connecting : d.connection.closed}
            </div>
          ) : null}
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <button type="button" className="account" aria-label={d.sidebar.accountOf(p.user.name)}>
                <span className="avatar" aria-hidden="true">{initial}</span>
                {!p.collapsed ? (
                  <span className="account-text">
                    <span className="ellipsis">{p.user.name}</span>
                    <span className="muted">{role}</span>
                  </span>
                ) : null}
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content className="menu" side="top" align="start" sideOffset={6}>
                <DropdownMenu.Label className="menu-label">{d.common.language}</DropdownMenu.Label>
                <DropdownMenu.RadioGroup value={lang} onValueChange={(v) => setLanguage(v === "en" ? "en" : "km")}>
                  <DropdownMenu.RadioItem className="menu-item" value="km"><span lang="km">ខ្មែរ</span></DropdownMenu.RadioItem>
                  <DropdownMenu.RadioItem className="menu-item" value="en"><span lang="en">English</span></DropdownMenu.RadioItem>
                </DropdownMenu.RadioGroup>
                <DropdownMenu.Separator className="menu-separator" />
                <DropdownMenu.Label className="menu-label">{d.settings.appearance}</DropdownMenu.Label>
                <DropdownMenu.RadioGroup value={theme} onValueChange={(v) => setTheme(v as ThemeChoice)}>
                  {(["system", "light", "dark"] as const).map((t) => (
                    <DropdownMenu.RadioItem key={t} className="menu-item" value={t}>{d.settings.themes[t]}</DropdownMenu.RadioItem>
                  ))}
                </DropdownMenu.RadioGroup>
                <DropdownMenu.Separator className="menu-separator" />
                <DropdownMenu.Item className="menu-item" onSelect={p.onChangePin}>{d.sidebar.changePin}</DropdownMenu.Item>
                <DropdownMenu.Item className="menu-item" onSelect={p.onLogOut}>{d.sidebar.logOut}</DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      </nav>
    </Tooltip.Provider>
  );
}
