import { useState } from "react";
import { AlertDialog, DropdownMenu, Switch } from "radix-ui";
import type { AccountView, UserView } from "../../client/protocol";
import { formatDate, formatDateTime } from "../../i18n/dates";
import { useClient, useDict, useLanguage } from "../hooks";
import { useNotify } from "../notifications";
import { PinDialog } from "./PinDialog";
import { initialOf } from "./pinRules";
import "../../styles/admin.css";

const sameName = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

// Admins first, then teachers, each in the order the hub sent.
export function orderAccounts(users: AccountView[]): AccountView[] {
  return [...users.filter((u) => u.role === "admin"), ...users.filter((u) => u.role !== "admin")];
}

export function TeachersSection({ me, users }: { me: UserView; users: AccountView[] }) {
  const d = useDict();
  const lang = useLanguage();
  const client = useClient();
  const notify = useNotify();
  const [adding, setAdding] = useState(false);
  const [resetting, setResetting] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const accounts = orderAccounts(users);
  const noTeachers = !users.some((u) => u.role === "teacher");

  const remove = (name: string) => {
    setRemoving(null);
    client.removeUser(name).then(
      () => notify({ tone: "success", title: d.teachers.removed(name) }),
      (failure: unknown) =>
        notify({ tone: "danger", title: d.teachers.notRemoved, description: failure instanceof Error ? failure.message : String(failure) }),
    );
  };

  return (
    <section className="settings-group" aria-labelledby="teachers-title">
      <h2 id="teachers-title">{d.teachers.title}</h2>
      <ul className="account-list">
        {accounts.map((u) => {
          const you = sameName(u.name, me.name);
          return (
            <li key={`${u.role}:${u.name}`} className="account-row">
              <span className="avatar" aria-hidden="true">{initialOf(u.name)}</span>
              <div className="account-row-text">
                <div className="account-row-name">
                  <strong className="ellipsis">{u.name}</strong>
                  {u.role === "admin" ? <span className="tag">{d.teachers.labAdmin}</span> : null}
                  {you ? <span className="tag tag-accent">{d.teachers.you}</span> : null}
                </div>
                <span className="muted small">
                  {u.last_login !== null ? d.teachers.lastLogin(formatDateTime(lang, u.last_login)) : d.teachers.neverLoggedIn}
                  {" · "}
                  {d.teachers.added(formatDate(lang, u.created))}
                </span>
              </div>
              {you ? null : (
                <DropdownMenu.Root>
                  <DropdownMenu.Trigger asChild>
                    <button type="button" className="icon-button" aria-label={d.teachers.actionsFor(u.name)}>⋯</button>
                  </DropdownMenu.Trigger>
                  <DropdownMenu.Portal>
                    <DropdownMenu.Content className="menu" align="end" sideOffset={4}>
                      <DropdownMenu.Item className="menu-item" onSelect={() => setResetting(u.name)}>{d.teachers.resetPin}</DropdownMenu.Item>
                      <DropdownMenu.Item className="menu-item danger" onSelect={() => setRemoving(u.name)}>{d.teachers.remove}</DropdownMenu.Item>
                    </DropdownMenu.Content>
                  </DropdownMenu.Portal>
                </DropdownMenu.Root>
              )}
            </li>
          );
        })}
      </ul>
      <div>
        <button type="button" onClick={() => setAdding(true)}>{d.teachers.add}</button>
      </div>
      <p className="muted small">{noTeachers ? `${d.teachers.intro} ${d.teachers.empty}` : d.teachers.intro}</p>
      <AddTeacherDialog open={adding} onOpenChange={setAdding} />
      <PinDialog
        open={resetting !== null}
        onOpenChange={(o) => { if (!o) setResetting(null); }}
        title={d.teachers.resetTitle}
        description={d.teachers.resetBody(resetting ?? "")}
        cta={d.teachers.resetCta}
        success={() => d.teachers.resetDone(resetting ?? "")}
        run={(pin) => client.resetPin(resetting ?? "", pin)}
      />
      <RemoveAccountDialog name={removing} onCancel={() => setRemoving(null)} onConfirm={remove} />
    </section>
  );
}

export function AddTeacherDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const d = useDict();
  const client = useClient();
  const [name, setName] = useState("");
  const [admin, setAdmin] = useState(false);
  return (
    <PinDialog
      open={open}
      onOpenChange={onOpenChange}
      title={d.teachers.addTitle}
      description={d.teachers.addBody}
      cta={d.teachers.addTitle}
      extra={
        <>
          <label className="field">
            <span>{d.common.name}</span>
            <input
              required
              autoComplete="off"
              placeholder={d.teachers.namePlaceholder}
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="switch-row">
            <div className="switch-text">
              <label htmlFor="add-teacher-admin">{d.teachers.adminSwitch}</label>
              <span className="field-hint" id="add-teacher-admin-hint">{d.teachers.adminSwitchBody}</span>
            </div>
            <Switch.Root
              id="add-teacher-admin"
              className="switch"
              checked={admin}
              aria-describedby="add-teacher-admin-hint"
              onCheckedChange={setAdmin}
            >
              <Switch.Thumb className="switch-thumb" />
            </Switch.Root>
          </div>
        </>
      }
      check={() => (name.trim() === "" ? d.teachers.enterName : null)}
      success={() => d.teachers.addDone(name.trim() || d.teachers.someone)}
      run={(pin) => client.addUser(name.trim(), pin, admin ? "admin" : "teacher")}
      onReset={() => {
        setName("");
        setAdmin(false);
      }}
    />
  );
}

export function RemoveAccountDialog({ name, onCancel, onConfirm }: {
  name: string | null;
  onCancel: () => void;
  onConfirm: (name: string) => void;
}) {
  const d = useDict();
  return (
    <AlertDialog.Root open={name !== null} onOpenChange={(o) => { if (!o) onCancel(); }}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="pc-overlay" />
        {name !== null ? (
          <AlertDialog.Content className="pc-dialog">
            <AlertDialog.Title asChild>
              <h2><span className="danger-icon" aria-hidden="true">!</span><span className="ellipsis">{d.teachers.removeTitle(name)}</span></h2>
            </AlertDialog.Title>
            <AlertDialog.Description>{d.teachers.removeBody}</AlertDialog.Description>
            <div className="pc-footer">
              <AlertDialog.Cancel asChild>
                <button type="button">{d.common.cancel}</button>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <button type="button" className="pc-danger" onClick={() => onConfirm(name)}>{d.common.remove}</button>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        ) : null}
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
