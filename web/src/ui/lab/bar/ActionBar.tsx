import { useEffect, useRef, useState } from "react";
import { DropdownMenu } from "radix-ui";
import type { ClientState } from "../../../client/hubClient";
import type { DeviceView, PowerAction, PresentMode, UserView } from "../../../client/protocol";
import { translateHubText } from "../../../i18n/translate";
import { invoke, shell } from "../../../shell/bridge";
import { useClient, useDict } from "../../hooks";
import { useHideNotifications, useNotify, useRaiseNotifications } from "../../notifications";
import { useRunAction } from "../runAction";
import type { BarForm as MenuForm } from "../pcMenu/pcMenuModel";
import { barModel, lockAction } from "./barModel";
import { SendFilesDialog } from "../files/SendFilesDialog";
import { useSendFiles } from "../files/useSendFiles";
import { BlockSitesForm, LockTextForm, MessageForm, PowerForm, WebsiteForm } from "./barForms";

export interface ActionBarProps {
  state: ClientState;
  user: UserView;
  selection: ReadonlySet<string>;
  targets: string[];
  label: string;
  onClear: () => void;
  onView?: (id: string) => void;
  onInfo?: (id: string) => void;
  onRename?: (id: string) => void;
  onRemove?: (ids: string[]) => void;
  // A form asked for by the PC menu; each new n opens it once.
  formRequest?: { form: MenuForm; n: number } | null;
}

function MenuHint({ title, hint }: { title: string; hint: string }) {
  return (
    <span className="menu-text">
      <span>{title}</span>
      <span className="muted">{hint}</span>
    </span>
  );
}

export function ActionBar(p: ActionBarProps) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  const runAction = useRunAction();
  const devices: DeviceView[] = p.state.devices;
  const open = p.state.connection === "open";
  const m = barModel(devices, p.selection, p.targets, open);
  const isAdmin = p.user.role === "admin";
  const to = d.bar.to(p.label);

  const [menu, setMenu] = useState<null | "lock" | "internet" | "present" | "more">(null);
  const [form, setForm] = useState<null | "message" | "website">(null);
  const [lockText, setLockText] = useState(false);
  const [blockSites, setBlockSites] = useState(false);
  const [power, setPower] = useState<PowerAction | null>(null);
  const [sendFiles, setSendFiles] = useState(false);
  useHideNotifications(menu !== null || form !== null || lockText || blockSites || sendFiles || power !== null);
  const sendOperation = useSendFiles(p.state.shares, { targets: m.sendTargets, chosen: m.selectedIds.length > 0, label: p.label });
  useRaiseNotifications(true);

  const seenRequest = useRef(0);
  useEffect(() => {
    const r = p.formRequest;
    if (!r || r.n === seenRequest.current) return;
    seenRequest.current = r.n;
    switch (r.form) {
      case "lockWithMessage": setLockText(true); break;
      case "message": setForm("message"); break;
      case "website": setForm("website"); break;
      case "blockSites": setBlockSites(true); break;
      case "sendFiles": setSendFiles(true); break;
      case "restart": setPower("restart"); break;
      case "shutdown": setPower("shutdown"); break;
      case "logOut": setPower("log_out"); break;
    }
  }, [p.formRequest]);

  const menuProps = (name: "lock" | "internet" | "present" | "more") => ({
    open: menu === name,
    onOpenChange: (o: boolean) => setMenu(o ? name : null),
  });
  // A dialog chosen in a menu opens once the menu has closed, so the menu's
  // focus return does not take the focus away from it.
  const afterMenu = useRef<(() => void) | null>(null);
  const later = (open: () => void) => () => {
    afterMenu.current = open;
  };
  const contentProps = {
    className: "menu",
    side: "top" as const,
    sideOffset: 8,
    onCloseAutoFocus: (e: Event) => {
      const open = afterMenu.current;
      if (!open) return;
      afterMenu.current = null;
      e.preventDefault();
      open();
    },
  };
  const run = (action: Parameters<typeof runAction>[0]) => runAction(action, m.sendTargets);

  const present = (mode: PresentMode) => {
    // The token goes to the application only; it is never logged.
    invoke("present_start", { token: client.sessionToken() ?? "", targets: m.sendTargets, mode }).catch((failure: unknown) => {
      const text = failure instanceof Error ? failure.message : String(failure);
      notify({
        tone: "danger",
        title: text === "unavailable" ? d.presenting.unavailable : translateHubText(d, text),
      });
    });
  };

  const one = m.oneSelected;
  return (
    <div className="action-bar-wrap">
      <div className="action-bar" role="group" aria-label={d.bar.actions}>
        <div className="bar-target" data-tour="target">
          <span className="ellipsis">{p.label}</span>
          {p.selection.size > 0 && m.selectedIds.length > 0 ? (
            <button type="button" className="icon-button small" aria-label={d.bar.clear} title={`${d.bar.clear} (Esc)`} onClick={p.onClear}>
              ✕
            </button>
          ) : null}
        </div>

        <div className="split" data-tour="lock">
          <button
            type="button"
            disabled={!m.canAct}
            title={`${m.allLocked ? d.bar.unlock : d.bar.lock} (L)`}
            onClick={() => run(lockAction(m))}
          >
            {m.allLocked ? d.bar.unlock : d.bar.lock}
          </button>
          <DropdownMenu.Root {...menuProps("lock")}>
            <DropdownMenu.Trigger asChild>
              <button type="button" disabled={!m.canAct} aria-label={d.bar.lockOptions} title={d.bar.lockOptions}>▾</button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content {...contentProps} align="start">
                <DropdownMenu.Item className="menu-item" onSelect={later(() => setLockText(true))}>{d.bar.lockWithMessage}</DropdownMenu.Item>
                <DropdownMenu.Item className="menu-item" onSelect={() => run({ kind: "lock", message: null, blank: true })}>
                  {d.bar.blank}
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>

        <MessageForm
          disabled={!m.canAct}
          to={to}
          open={form === "message"}
          setOpen={(o) => setForm(o ? "message" : null)}
          send={(text) => run({ kind: "message", text })}
        />
        <WebsiteForm
          disabled={!m.canAct}
          to={to}
          open={form === "website"}
          setOpen={(o) => setForm(o ? "website" : null)}
          send={(url) => run({ kind: "open_url", url })}
        />

        <button type="button" disabled={!m.canAct} data-tour="files" onClick={() => setSendFiles(true)}>
          {d.bar.sendFiles}
        </button>

        <DropdownMenu.Root {...menuProps("internet")}>
          <DropdownMenu.Trigger asChild>
            <button type="button" disabled={!m.canAct} aria-label={d.bar.internet.title} data-tour="internet">
              {d.bar.internet.label} <span aria-hidden="true">▾</span>
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content {...contentProps} align="start">
              {m.allInternetOff ? (
                <DropdownMenu.Item className="menu-item" onSelect={() => run({ kind: "internet", on: true })}>
                  {d.bar.internet.on}
                </DropdownMenu.Item>
              ) : (
                <DropdownMenu.Item className="menu-item" onSelect={() => run({ kind: "internet", on: false })}>
                  <MenuHint title={d.bar.internet.off} hint={d.bar.internet.offHint} />
                </DropdownMenu.Item>
              )}
              <DropdownMenu.Separator className="menu-separator" />
              <DropdownMenu.Item className="menu-item" onSelect={later(() => setBlockSites(true))}>{d.bar.internet.block}</DropdownMenu.Item>
              <DropdownMenu.Item
                className="menu-item"
                disabled={!m.anyBlocked}
                onSelect={() => run({ kind: "block_sites", sites: [] })}
              >
                {d.bar.internet.allowAll}
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>

        {shell() ? (
          <DropdownMenu.Root {...menuProps("present")}>
            <DropdownMenu.Trigger asChild>
              <button type="button" disabled={!m.canAct} aria-label={d.bar.present.title} data-tour="present">
                {d.bar.present.label} <span aria-hidden="true">▾</span>
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content {...contentProps} align="start">
                <DropdownMenu.Item className="menu-item" onSelect={() => present("full_screen")}>
                  <MenuHint title={d.bar.present.fullScreen} hint={d.bar.present.fullScreenHint} />
                </DropdownMenu.Item>
                <DropdownMenu.Item className="menu-item" onSelect={() => present("window")}>
                  <MenuHint title={d.bar.present.window} hint={d.bar.present.windowHint} />
                </DropdownMenu.Item>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        ) : null}

        <DropdownMenu.Root {...menuProps("more")}>
          <DropdownMenu.Trigger asChild>
            <button type="button" disabled={!open} data-tour="more">
              {d.bar.moreLabel} <span aria-hidden="true">▾</span>
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content {...contentProps} align="end">
              {p.onView && one && one.presence === "online" ? (
                <DropdownMenu.Item className="menu-item" onSelect={later(() => p.onView!(one.id))}>{d.bar.view}</DropdownMenu.Item>
              ) : null}
              {p.onInfo && one ? (
                <DropdownMenu.Item className="menu-item" onSelect={later(() => p.onInfo!(one.id))}>{d.bar.info}</DropdownMenu.Item>
              ) : null}
              {p.onRename && isAdmin && one ? (
                <DropdownMenu.Item className="menu-item" onSelect={later(() => p.onRename!(one.id))}>{d.bar.rename}</DropdownMenu.Item>
              ) : null}
              <DropdownMenu.Item className="menu-item" disabled={m.wakeCount === 0} onSelect={() => runAction("wake", m.wakeTargets)}>
                {m.wakeCount === 0 ? d.bar.wakeNone : p.selection.size > 0 && m.selectedIds.length > 0 ? d.bar.wakeSelected(m.wakeCount) : d.bar.wakeAll(m.wakeCount)}
              </DropdownMenu.Item>
              <DropdownMenu.Separator className="menu-separator" />
              <DropdownMenu.Item className="menu-item" disabled={!m.canAct} onSelect={later(() => setPower("restart"))}>{d.bar.restart}</DropdownMenu.Item>
              <DropdownMenu.Item className="menu-item" disabled={!m.canAct} onSelect={later(() => setPower("shutdown"))}>{d.bar.shutdown}</DropdownMenu.Item>
              <DropdownMenu.Item className="menu-item" disabled={!m.canAct} onSelect={later(() => setPower("log_out"))}>{d.bar.logOut}</DropdownMenu.Item>
              {m.pendingPower.length > 0 ? (
                <DropdownMenu.Item className="menu-item" onSelect={() => runAction({ kind: "cancel_power" }, m.pendingPower)}>
                  {d.bar.cancelPower}
                </DropdownMenu.Item>
              ) : null}
              {p.onRemove && isAdmin && m.selectedIds.length > 0 ? (
                <>
                  <DropdownMenu.Separator className="menu-separator" />
                  <DropdownMenu.Item className="menu-item danger" onSelect={later(() => p.onRemove!(m.selectedIds))}>
                    {d.bar.removeFromLab(m.selectedIds.length)}
                  </DropdownMenu.Item>
                </>
              ) : null}
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>

        <LockTextForm to={to} open={lockText} setOpen={setLockText} send={(text) => run({ kind: "lock", message: text, blank: false })} />
        <BlockSitesForm
          to={to}
          initial={m.blockedUnion}
          open={blockSites}
          setOpen={setBlockSites}
          send={(sites) => run({ kind: "block_sites", sites })}
        />
        <SendFilesDialog open={sendFiles} onOpenChange={setSendFiles} to={p.label} send={sendOperation} />
        <PowerForm
          op={power}
          count={p.targets.length}
          onClose={() => setPower(null)}
          onConfirm={(op) => {
            setPower(null);
            run({ kind: "power", op });
          }}
        />
      </div>
    </div>
  );
}

// "{by} is presenting", with Stop Presenting for admins.
export function PresentingBanner({ state, user }: { state: ClientState; user: UserView }) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  const presenting = state.presenting;
  if (!presenting) return null;
  return (
    <div className="banner banner-info presenting-banner" role="status">
      <strong className="ellipsis" title={presenting.by}>{d.presenting.other(presenting.by)}</strong>
      {user.role === "admin" ? (
        <button
          type="button"
          onClick={() =>
            client.stopPresenting().catch((failure: unknown) => {
              const text = failure instanceof Error ? failure.message : String(failure);
              notify({ tone: "danger", title: d.lab.commandNotSent, description: translateHubText(d, text) });
            })
          }
        >
          {d.presenting.stop}
        </button>
      ) : null}
    </div>
  );
}
