import { useEffect, useRef, useState, type ReactNode } from "react";
import { AlertDialog, Dialog, DropdownMenu, Popover } from "radix-ui";
import type { ClientState } from "../../client/hubClient";
import type { DeviceView, PowerAction, PresentMode, UserView } from "../../client/protocol";
import type { Dictionary } from "../../i18n/dictionary";
import { translateHubText } from "../../i18n/translate";
import { invoke, shell } from "../../shell/bridge";
import { useClient, useDict } from "../hooks";
import { useHideNotifications, useNotify, useRaiseNotifications } from "../notifications";
import { useRunAction } from "./runAction";
import type { BarForm as MenuForm } from "./pcMenuModel";
import { barModel, lockAction } from "./barModel";
import { SendFilesDialog } from "./SendFilesDialog";
import { useSendFiles } from "./useSendFiles";
import {
  QUICK_SITES, appendSite, checkSites, isWebAddress, normalizeWebAddress, validSites,
} from "./webAddress";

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

const LOCK_TEXT_MAX = 500;
const START_URL = "https://";

function FormButtons({ d, cta, danger }: { d: Dictionary; cta: string; danger?: boolean }) {
  return (
    <div className="form-buttons">
      <Dialog.Close asChild>
        <button type="button">{d.common.cancel}</button>
      </Dialog.Close>
      <button type="submit" className={danger ? "danger" : "primary"}>{cta}</button>
    </div>
  );
}

function Problem({ text }: { text: string | null }) {
  return text ? <p className="field-error" role="alert">{text}</p> : null;
}

// A small form that hangs from its bar button.
function BarForm(p: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  trigger: ReactNode;
  title: string;
  to: string;
  children: ReactNode;
  onSubmit: () => void;
}) {
  return (
    <Popover.Root open={p.open} onOpenChange={p.onOpenChange}>
      <Popover.Trigger asChild>{p.trigger}</Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover bar-form" side="top" sideOffset={8} aria-label={p.title}>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              p.onSubmit();
            }}
          >
            <h2>{p.title}</h2>
            <p className="muted">{p.to}</p>
            {p.children}
          </form>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function MessageForm({ d, disabled, to, send, open, setOpen }: {
  d: Dictionary; disabled: boolean; to: string; send: (text: string) => void; open: boolean; setOpen: (o: boolean) => void;
}) {
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <BarForm
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        setProblem(null);
      }}
      trigger={<button type="button" disabled={disabled} data-tour="message">{d.bar.message.label}</button>}
      title={d.bar.message.title}
      to={to}
      onSubmit={() => {
        const t = text.trim();
        if (!t) return setProblem(d.bar.message.empty);
        send(t);
        setText("");
        setOpen(false);
      }}
    >
      <label className="field">
        <span>{d.bar.message.field}</span>
        <input
          value={text}
          placeholder={d.bar.message.placeholder}
          aria-invalid={!!problem}
          onChange={(e) => {
            setText(e.target.value);
            setProblem(null);
          }}
        />
      </label>
      <Problem text={problem} />
      <div className="form-buttons">
        <button type="button" onClick={() => setOpen(false)}>{d.common.cancel}</button>
        <button type="submit" className="primary">{d.bar.message.cta}</button>
      </div>
    </BarForm>
  );
}

function WebsiteForm({ d, disabled, to, send, open, setOpen }: {
  d: Dictionary; disabled: boolean; to: string; send: (url: string) => void; open: boolean; setOpen: (o: boolean) => void;
}) {
  const [text, setText] = useState(START_URL);
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <BarForm
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        setProblem(null);
      }}
      trigger={<button type="button" disabled={disabled} data-tour="website">{d.bar.website.label}</button>}
      title={d.bar.website.title}
      to={to}
      onSubmit={() => {
        const url = normalizeWebAddress(text);
        if (!isWebAddress(url)) return setProblem(d.bar.website.invalid);
        send(url);
        setText(START_URL);
        setOpen(false);
      }}
    >
      <label className="field">
        <span>{d.bar.website.field}</span>
        <input
          value={text}
          inputMode="url"
          spellCheck={false}
          aria-invalid={!!problem}
          onFocus={(e) => {
            const el = e.currentTarget;
            el.setSelectionRange(el.value.length, el.value.length);
          }}
          onChange={(e) => {
            setText(e.target.value);
            setProblem(null);
          }}
        />
      </label>
      <Problem text={problem} />
      <div className="form-buttons">
        <button type="button" onClick={() => setOpen(false)}>{d.common.cancel}</button>
        <button type="submit" className="primary">{d.bar.website.cta}</button>
      </div>
    </BarForm>
  );
}

function LockTextDialog({ d, to, open, setOpen, send }: {
  d: Dictionary; to: string; open: boolean; setOpen: (o: boolean) => void; send: (text: string) => void;
}) {
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const w = d.bar.lockWords;
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        setProblem(null);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="bar-overlay" />
        <Dialog.Content className="bar-dialog">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const t = text.trim();
              if (!t) return setProblem(w.empty);
              send(t);
              setText("");
              setOpen(false);
            }}
          >
            <Dialog.Title>{w.title}</Dialog.Title>
            <Dialog.Description className="muted">{to}</Dialog.Description>
            <label className="field">
              <span>{w.field}</span>
              <textarea
                rows={3}
                maxLength={LOCK_TEXT_MAX}
                value={text}
                placeholder={w.placeholder}
                aria-invalid={!!problem}
                onChange={(e) => {
                  setText(e.target.value);
                  setProblem(null);
                }}
              />
            </label>
            <Problem text={problem} />
            <FormButtons d={d} cta={w.cta} />
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function BlockSitesDialog({ d, to, initial, open, setOpen, send }: {
  d: Dictionary; to: string; initial: string[]; open: boolean; setOpen: (o: boolean) => void; send: (sites: string[]) => void;
}) {
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [wasOpen, setWasOpen] = useState(false);
  // Each opening starts from what the targets block now.
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      setText(initial.join("\n"));
      setProblem(null);
    }
  }
  const valid = validSites(text);
  const quick = QUICK_SITES.filter((s) => !valid.has(s));
  const s = d.sites;
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="bar-overlay" />
        <Dialog.Content className="bar-dialog">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const r = checkSites(text);
              if (r.ok) {
                send(r.sites);
                setOpen(false);
              } else if (r.problem === "invalid") setProblem(s.invalid(r.pieces.join(", ")));
              else setProblem(r.problem === "tooMany" ? s.tooMany(50) : s.none);
            }}
          >
            <Dialog.Title>{s.title}</Dialog.Title>
            <Dialog.Description className="muted">{to}</Dialog.Description>
            <p>{s.body}</p>
            <label className="field">
              <span>{s.field}</span>
              <textarea
                rows={5}
                value={text}
                placeholder={s.placeholder}
                spellCheck={false}
                aria-invalid={!!problem}
                onChange={(e) => {
                  setText(e.target.value);
                  setProblem(null);
                }}
              />
            </label>
            <p className="muted hint">{s.hint}</p>
            {quick.length > 0 ? (
              <div className="quick-sites" role="group" aria-label={s.common}>
                <span>{s.common}</span>
                {quick.map((site) => (
                  <button
                    key={site}
                    type="button"
                    className="chip"
                    onClick={() => {
                      setText((t) => appendSite(t, site));
                      setProblem(null);
                    }}
                  >
                    {site}
                  </button>
                ))}
              </div>
            ) : null}
            <Problem text={problem} />
            <FormButtons d={d} cta={s.cta} />
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function PowerConfirm({ d, op, count, onClose, onConfirm }: {
  d: Dictionary; op: PowerAction | null; count: number; onClose: () => void; onConfirm: (op: PowerAction) => void;
}) {
  const texts = op ? d.power[op] : null;
  return (
    <AlertDialog.Root open={!!op} onOpenChange={(o) => (o ? null : onClose())}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="bar-overlay" />
        <AlertDialog.Content className="bar-dialog">
          {op && texts ? (
            <>
              <AlertDialog.Title>{`${texts.verb(count)}?`}</AlertDialog.Title>
              <AlertDialog.Description>{texts.body}</AlertDialog.Description>
              <div className="form-buttons">
                <AlertDialog.Cancel asChild>
                  <button type="button">{d.common.cancel}</button>
                </AlertDialog.Cancel>
                <AlertDialog.Action asChild>
                  <button type="button" className="danger" onClick={() => onConfirm(op)}>{texts.verb(count)}</button>
                </AlertDialog.Action>
              </div>
            </>
          ) : null}
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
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
          d={d}
          disabled={!m.canAct}
          to={to}
          open={form === "message"}
          setOpen={(o) => setForm(o ? "message" : null)}
          send={(text) => run({ kind: "message", text })}
        />
        <WebsiteForm
          d={d}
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

        <LockTextDialog d={d} to={to} open={lockText} setOpen={setLockText} send={(text) => run({ kind: "lock", message: text, blank: false })} />
        <BlockSitesDialog
          d={d}
          to={to}
          initial={m.blockedUnion}
          open={blockSites}
          setOpen={setBlockSites}
          send={(sites) => run({ kind: "block_sites", sites })}
        />
        <SendFilesDialog open={sendFiles} onOpenChange={setSendFiles} to={p.label} send={sendOperation} />
        <PowerConfirm
          d={d}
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
