import { Popover, Tooltip } from "radix-ui";
import type { DeviceView } from "../../../client/protocol";
import { pcName } from "../../../client/deviceOrder";
import { useDict } from "../../hooks";
import { timeAgo } from "../../timeAgo";
import "../../../styles/classes.css";

export type WaitingPc = DeviceView & { hand: NonNullable<DeviceView["hand"]> };

// Online PCs with a raised hand, oldest hand first.
export function waitingPcs(devices: DeviceView[]): WaitingPc[] {
  return devices
    .filter((x): x is WaitingPc => x.presence === "online" && !!x.hand)
    .sort((a, b) => a.hand.since - b.hand.since);
}

export function displayName(x: DeviceView): string {
  return x.user || pcName(x);
}

// The first character as a whole code point, so a name may start with an emoji or a Khmer letter.
export function initialOf(name: string): string {
  return String.fromCodePoint(name.codePointAt(0) ?? 63);
}

export function handLine(x: WaitingPc): string {
  return x.hand.note ? `${pcName(x)} · “${x.hand.note}”` : pcName(x);
}

// Drawn rather than an emoji, which the webview may have no font for.
function HandIcon() {
  return (
    <svg className="help-icon" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M7 12V6.5a1.5 1.5 0 0 1 3 0V11" />
      <path d="M10 10.5V4.5a1.5 1.5 0 0 1 3 0v6" />
      <path d="M13 10.5V5.5a1.5 1.5 0 0 1 3 0v6" />
      <path d="M16 11V8.5a1.5 1.5 0 0 1 3 0V14a7 7 0 0 1-7 7h-1a6.5 6.5 0 0 1-5-2.4l-2.6-3.3a1.5 1.5 0 0 1 2.3-1.9L7 15" />
    </svg>
  );
}

interface Props {
  waiting: WaitingPc[];
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onView: (id: string) => void;
  onDone: (id: string) => void;
  collapsed: boolean;
  now: number;
}

export function HelpQueue({ waiting, open, onOpenChange, onView, onDone, collapsed, now }: Props) {
  const d = useDict();
  const count = waiting.length;
  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <Popover.Trigger asChild>
            <button type="button" className="nav-item help-entry" aria-label={d.help.title} data-tour="help">
              <HandIcon />
              {!collapsed ? <span className="ellipsis">{d.help.title}</span> : null}
              {count > 0 ? <span className={`help-badge${collapsed ? " small" : ""}`}>{count}</span> : null}
            </button>
          </Popover.Trigger>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="tooltip" side="right" sideOffset={6}>{d.help.title}</Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
      <Popover.Portal>
        <Popover.Content className="popover help-queue" side="right" align="start" sideOffset={12} aria-label={d.help.title}>
          <h2 className="help-title">{d.help.title}</h2>
          {count === 0 ? (
            <p className="muted">{d.help.empty}</p>
          ) : (
            <ul className="help-list">
              {waiting.map((x) => {
                const name = displayName(x);
                const line = handLine(x);
                return (
                  <li key={x.id} className="help-item" data-device={x.id}>
                    <span className="help-avatar" aria-hidden="true">{initialOf(name)}</span>
                    <div className="help-text">
                      <div className="help-top">
                        <strong className="ellipsis" title={name}>{name}</strong>
                        <span className="muted help-age">{timeAgo(d, x.hand.since, now)}</span>
                      </div>
                      <div className="muted ellipsis help-note" title={line}>{line}</div>
                      <div className="help-actions">
                        <button type="button" onClick={() => onView(x.id)}>{d.help.view}</button>
                        <button type="button" onClick={() => onDone(x.id)}>{d.common.done}</button>
                      </div>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
