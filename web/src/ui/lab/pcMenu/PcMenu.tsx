import { cloneElement, Fragment, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactElement } from "react";
import { DropdownMenu } from "radix-ui";
import type { Action, DeviceView } from "../../../client/protocol";
import { useDict } from "../../hooks";
import { useHideNotifications } from "../../notifications";
import { useRunAction } from "../runAction";
import { entryLabel, isBarForm, menuGroups, menuHeading, opensForm, type BarForm, type MenuEntryId } from "./pcMenuModel";
import "../../../styles/pcs.css";

export type { BarForm };

export interface PcMenuActions {
  openLive: (id: string) => void;
  openInfo: (id: string) => void;
  openRename: (id: string) => void;
  openRemove: (ids: string[]) => void;
  openBarForm: (form: BarForm) => void;
}

interface Props {
  devices: DeviceView[];
  selection: ReadonlySet<string>;
  // A right click outside the selection makes that PC the selection.
  onSelectOnly: (id: string) => void;
  connected: boolean;
  admin: boolean;
  actions: PcMenuActions;
  // The element holding the tiles; it receives the right clicks and the menu key.
  children: ReactElement<{ onContextMenu?: (e: MouseEvent) => void; onKeyDown?: (e: KeyboardEvent) => void }>;
}

const isOnline = (x: DeviceView) => x.presence === "online";

function tileOf(target: EventTarget | null, within: Element): HTMLElement | null {
  const tile = target instanceof Element ? target.closest<HTMLElement>("[data-device]") : null;
  return tile && within.contains(tile) ? tile : null;
}

export function PcMenu({ devices, selection, onSelectOnly, connected, admin, actions, children }: Props) {
  const d = useDict();
  const runAction = useRunAction();
  const [open, setOpen] = useState(false);
  const [point, setPoint] = useState({ x: 0, y: 0 });
  // The tile a keyboard opened the menu on gets the focus back.
  const fromKey = useRef<HTMLElement | null>(null);
  // A form chosen in the menu opens only once the menu has closed.
  const pending = useRef<(() => void) | null>(null);

  const selected = devices.filter((x) => selection.has(x.id));
  // The menu shows only while it has PCs to act on. When its PCs leave the
  // list it closes for good: it must not keep the notifications hidden, nor
  // pop up again at the next selection.
  const shown = open && selected.length > 0;
  useEffect(() => {
    if (open && selected.length === 0) setOpen(false);
  }, [open, selected.length]);
  useHideNotifications(shown);
  const online = selected.filter(isOnline);
  const onlineIds = online.map((x) => x.id);
  const single = selected.length === 1 ? selected[0] : null;

  const onContextMenu = (e: MouseEvent) => {
    children.props.onContextMenu?.(e);
    const tile = tileOf(e.target, e.currentTarget);
    // The desktop guards may already have prevented the webview's own menu; ours opens all the same.
    e.preventDefault();
    if (!tile) return;
    const id = tile.dataset.device!;
    if (!selection.has(id)) onSelectOnly(id);
    fromKey.current = null;
    setPoint({ x: e.clientX, y: e.clientY });
    setOpen(true);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    children.props.onKeyDown?.(e);
    if (e.defaultPrevented) return;
    const menuKey = e.key === "ContextMenu" || (e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && e.key === "F10");
    if (!menuKey) return;
    const tile = tileOf(e.target, e.currentTarget);
    if (!tile) return;
    e.preventDefault();
    const id = tile.dataset.device!;
    if (!selection.has(id)) onSelectOnly(id);
    const r = tile.getBoundingClientRect();
    fromKey.current = tile;
    setPoint({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
    setOpen(true);
  };

  const act = (action: Action | "wake", targets: string[]) => runAction(action, targets);

  const choose = (id: MenuEntryId) => {
    const ids = selected.map((x) => x.id);
    const run = () => {
      switch (id) {
        case "view": if (single) actions.openLive(single.id); return;
        case "info": if (single) actions.openInfo(single.id); return;
        case "rename": if (single) actions.openRename(single.id); return;
        case "remove": actions.openRemove(ids); return;
        case "lock": act({ kind: "lock", message: null, blank: false }, onlineIds); return;
        case "blank": act({ kind: "lock", message: null, blank: true }, onlineIds); return;
        case "unlock": act({ kind: "unlock" }, onlineIds); return;
        case "internetOn": act({ kind: "internet", on: true }, onlineIds); return;
        case "internetOff": act({ kind: "internet", on: false }, onlineIds); return;
        case "lowerHand": act({ kind: "lower_hand" }, online.filter((x) => !!x.hand).map((x) => x.id)); return;
        case "cancelPower": act({ kind: "cancel_power" }, online.filter((x) => !!x.power).map((x) => x.id)); return;
        case "wake": act("wake", selected.filter((x) => !isOnline(x)).map((x) => x.id)); return;
        default: if (isBarForm(id)) actions.openBarForm(id);
      }
    };
    if (opensForm(id)) pending.current = run;
    else run();
  };

  const heading = menuHeading(d, selected);
  const groups = selected.length > 0 ? menuGroups(selected, connected, admin) : [];

  return (
    <>
      {cloneElement(children, { onContextMenu, onKeyDown })}
      <DropdownMenu.Root open={shown} onOpenChange={setOpen} modal={false}>
        <DropdownMenu.Trigger asChild>
          <span className="pc-menu-anchor" aria-hidden="true" style={{ left: point.x, top: point.y }} />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            className="menu pc-menu"
            side="bottom"
            align="start"
            sideOffset={2}
            collisionPadding={8}
            aria-label={d.menu.label(heading)}
            aria-labelledby={undefined}
            onCloseAutoFocus={(e) => {
              // Keep the focus away from the invisible anchor, and out of the way of a dialog about to open.
              e.preventDefault();
              const next = pending.current;
              pending.current = null;
              const tile = fromKey.current;
              fromKey.current = null;
              if (next) next();
              else if (tile?.isConnected) tile.focus();
            }}
          >
            <DropdownMenu.Label className="menu-label" title={heading}>{heading}</DropdownMenu.Label>
            {groups.map((group) => (
              <Fragment key={group[0].id}>
                <DropdownMenu.Separator className="menu-separator" />
                {group.map((entry) => (
                  <DropdownMenu.Item
                    key={entry.id}
                    className={`menu-item${entry.id === "remove" ? " danger" : ""}`}
                    disabled={!entry.enabled}
                    data-entry={entry.id}
                    onSelect={() => choose(entry.id)}
                  >
                    {entryLabel(d, entry.id, selected.length)}
                  </DropdownMenu.Item>
                ))}
              </Fragment>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </>
  );
}
