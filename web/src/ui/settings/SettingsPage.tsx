import { useEffect, useId, useRef, useState } from "react";
import { AlertDialog, Collapsible, Dialog, Switch } from "radix-ui";
import type { ClientState } from "../../client/hubClient";
import type { UserView } from "../../client/protocol";
import { isBool, prefs, writeJson } from "../../prefs";
import { setTheme, type ThemeChoice } from "../../shell/theme";
import { TeachersSection } from "../accounts/TeachersSection";
import { LanguagePicker } from "../LanguagePicker";
import { useClient, useDict, useLanguage, usePref, useTheme } from "../hooks";
import { useNotify } from "../notifications";
import { summarizeCommandResult } from "../lab/commandResult";
import { canSaveLabName, lastReport, offerSize, olderPcs } from "./settingsModel";
import "../../styles/admin.css";
import "../../styles/pcs.css";
import "../../styles/settings.css";

const failureText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

// This computer's choices, the lab's name and fingerprint, and for admins the
// accounts, the agent update for the student PCs and the usage reports.
export function SettingsPage({ state, user }: { state: ClientState; user: UserView }) {
  const d = useDict();
  const admin = user.role === "admin";
  return (
    <div className="page settings-page">
      <h1>{d.settings.title}</h1>
      <ThisComputer />
      <section className="settings-group" aria-labelledby="settings-lab">
        <h2 id="settings-lab">{d.settings.lab}</h2>
        {admin ? (
          <LabNameForm name={state.labName} />
        ) : (
          <div>
            <p><strong className="selectable">{state.labName}</strong></p>
            <p className="muted small">{d.settings.onlyAdmins}</p>
          </div>
        )}
      </section>
      {admin ? <TeachersSection me={user} users={state.users} /> : null}
      <Advanced state={state} admin={admin} />
    </div>
  );
}

function Row({ label, hint, children, labelFor }: { label: string; hint?: React.ReactNode; children?: React.ReactNode; labelFor?: string }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        {labelFor ? <label htmlFor={labelFor}>{label}</label> : <span>{label}</span>}
        {hint ? <span className="muted small">{hint}</span> : null}
      </div>
      {children !== undefined ? <div className="settings-row-value">{children}</div> : null}
    </div>
  );
}

function ThisComputer() {
  const d = useDict();
  const theme = useTheme();
  const handSound = usePref("kiv-hand-sound", prefs.handSound);
  const id = useId();
  return (
    <section className="settings-group" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{d.settings.thisComputer}</h2>
      <Row label={d.settings.appearance} hint={d.settings.appearanceBody}>
        <div className="segmented" role="radiogroup" aria-label={d.settings.appearance}>
          {(["system", "light", "dark"] as ThemeChoice[]).map((t) => (
            <button key={t} type="button" role="radio" aria-checked={theme === t} onClick={() => setTheme(t)}>
              {d.settings.themes[t]}
            </button>
          ))}
        </div>
      </Row>
      <Row label={d.settings.language}>
        <LanguagePicker />
      </Row>
      <Row label={d.settings.handSound} hint={d.settings.handSoundBody} labelFor={`${id}-hand`}>
        <Switch.Root
          id={`${id}-hand`}
          className="switch"
          checked={handSound}
          onCheckedChange={(on) => writeJson("kiv-hand-sound", isBool(on) ? on : true)}
        >
          <Switch.Thumb className="switch-thumb" />
        </Switch.Root>
      </Row>
    </section>
  );
}

function LabNameForm({ name }: { name: string }) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  const [input, setInput] = useState(name);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const alive = useAlive();
  // The field takes the lab's name again whenever it changes.
  useEffect(() => setInput(name), [name]);

  const save = (e: React.FormEvent) => {
    e.preventDefault();
    if (!canSaveLabName(input, name, saving)) return;
    setSaving(true);
    client.renameLab(input).then(
      () => {
        if (alive.current) setSaving(false);
        notify({ tone: "success", title: d.settings.saved });
      },
      (failure: unknown) => {
        if (!alive.current) return;
        setSaving(false);
        setError(failureText(failure));
      },
    );
  };

  return (
    <form className="lab-name-form" onSubmit={save}>
      <label className="field">
        <span>{d.settings.labName}</span>
        <input
          value={input}
          maxLength={60}
          autoComplete="off"
          aria-invalid={error ? true : undefined}
          aria-describedby="lab-name-hint lab-name-error"
          onChange={(e) => {
            setInput(e.target.value);
            setError(null);
          }}
        />
      </label>
      <span className="muted small" id="lab-name-hint">{d.settings.labNameHint}</span>
      {error ? <p className="field-error" id="lab-name-error" role="alert">{error}</p> : null}
      <div>
        <button type="submit" className="primary" disabled={!canSaveLabName(input, name, saving)}>{d.settings.save}</button>
      </div>
    </form>
  );
}

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function Advanced({ state, admin }: { state: ClientState; admin: boolean }) {
  const d = useDict();
  const [open, setOpen] = useState(false);
  return (
    <Collapsible.Root className="settings-group advanced" open={open} onOpenChange={setOpen}>
      <Collapsible.Trigger asChild>
        <button type="button" className="disclosure" aria-expanded={open}>
          <span aria-hidden="true" className="disclosure-mark">{open ? "▾" : "▸"}</span>
          <span className="disclosure-text">
            <strong>{d.settings.advanced}</strong>
            <span className="muted small">{d.settings.advancedBody}</span>
          </span>
        </button>
      </Collapsible.Trigger>
      {/* Kept mounted while closed: the update check goes each time the page opens. */}
      <Collapsible.Content forceMount hidden={!open} className="advanced-content">
        <section className="settings-subgroup" aria-labelledby="settings-other">
          <h3 id="settings-other">{d.settings.otherComputers}</h3>
          <Row label={d.settings.fingerprint} hint={d.settings.fingerprintBody}>
            <code className="fingerprint selectable" lang="en" translate="no">{state.labFingerprint}</code>
          </Row>
        </section>
        {admin ? <StudentPcs state={state} /> : null}
        {admin && state.usage ? <UsageReports state={state} /> : null}
      </Collapsible.Content>
    </Collapsible.Root>
  );
}

function StudentPcs({ state }: { state: ClientState }) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  const [confirming, setConfirming] = useState(false);
  const [updating, setUpdating] = useState(false);
  const alive = useAlive();
  // Asked once each time the page opens; the answer and any later one arrive as update events.
  useEffect(() => client.checkUpdate(), [client]);

  const offer = state.update?.offer ?? null;
  const folder = state.update?.folder ?? null;
  const counts = offer ? olderPcs(state.devices, offer.version) : null;

  const update = () => {
    setConfirming(false);
    setUpdating(true);
    client.updatePcs([]).then(
      (result) => {
        if (alive.current) setUpdating(false);
        const s = summarizeCommandResult(d, result);
        notify({ tone: s.tone, title: s.title, description: s.description });
      },
      (failure: unknown) => {
        if (alive.current) setUpdating(false);
        notify({ tone: "danger", title: d.lab.commandNotSent, description: failureText(failure) });
      },
    );
  };

  const hint = offer
    ? (offer.talvek ? d.settings.pcs.signed : d.settings.pcs.signedTest)(offerSize(offer.size))
    : folder
      ? <FolderHint folder={folder} />
      : undefined;

  return (
    <section className="settings-subgroup" aria-labelledby="settings-pcs">
      <h3 id="settings-pcs">{d.settings.pcs.title}</h3>
      <Row label={d.settings.pcs.update} hint={hint}>
        <span className="update-value">
          {offer ? <code lang="en" translate="no">{offer.version}</code> : <span className="muted">{d.settings.pcs.none}</span>}
          <button
            type="button"
            className="icon-button"
            aria-label={d.settings.pcs.checkAgain}
            title={d.settings.pcs.checkAgain}
            onClick={() => client.checkUpdate()}
          >
            ↻
          </button>
        </span>
      </Row>
      {offer && counts ? (
        <Row label={counts.older > 0 ? d.settings.pcs.older(counts.older, counts.online) : d.settings.pcs.upToDate}>
          <button type="button" disabled={updating || counts.older === 0} onClick={() => setConfirming(true)}>
            {d.settings.pcs.updateButton(counts.older)}
          </button>
        </Row>
      ) : null}
      <AlertDialog.Root open={confirming && !!offer} onOpenChange={setConfirming}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="pc-overlay" />
          {offer && counts ? (
            <AlertDialog.Content className="pc-dialog">
              <AlertDialog.Title asChild>
                <h2>{d.settings.pcs.confirmTitle(counts.older, offer.version)}</h2>
              </AlertDialog.Title>
              <AlertDialog.Description>{d.settings.pcs.confirmBody}</AlertDialog.Description>
              <div className="pc-footer">
                <AlertDialog.Cancel asChild>
                  <button type="button">{d.common.cancel}</button>
                </AlertDialog.Cancel>
                <AlertDialog.Action asChild>
                  <button type="button" className="primary" onClick={update}>{d.settings.pcs.confirm}</button>
                </AlertDialog.Action>
              </div>
            </AlertDialog.Content>
          ) : null}
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </section>
  );
}

// The hint with the hub's folder set as a path, not as words of the sentence.
function FolderHint({ folder }: { folder: string }) {
  const d = useDict();
  const MARK = "\u0001";
  const [before, after = ""] = d.settings.pcs.noneHint(MARK).split(MARK);
  return (
    <span className="folder-hint">
      {before}<code lang="en" translate="no" className="selectable">{folder}</code>{after}
    </span>
  );
}

function UsageReports({ state }: { state: ClientState }) {
  const d = useDict();
  const lang = useLanguage();
  const client = useClient();
  const notify = useNotify();
  const [toggling, setToggling] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const alive = useAlive();
  const usage = state.usage!;
  const last = lastReport(d, lang, usage);

  const toggle = (on: boolean) => {
    setToggling(true);
    client.setUsageReports(on).then(
      () => {
        if (alive.current) setToggling(false);
        notify({ tone: "success", title: on ? d.settings.usage.turnedOn : d.settings.usage.turnedOff });
      },
      (failure: unknown) => {
        if (alive.current) setToggling(false);
        notify({ tone: "danger", title: failureText(failure) });
      },
    );
  };

  const see = () => {
    client.previewUsageReport().then(
      (report) => {
        if (alive.current) setPreview(report);
      },
      (failure: unknown) => notify({ tone: "danger", title: failureText(failure) }),
    );
  };

  return (
    <section className="settings-subgroup" aria-labelledby="settings-usage">
      <h3 id="settings-usage">{d.settings.usage.title}</h3>
      <Row label={d.settings.usage.switch} hint={d.settings.usage.body} labelFor="usage-switch">
        {/* Shows what the hub said last; a click changes it only through the next usage event. */}
        <Switch.Root id="usage-switch" className="switch" checked={usage.on} disabled={toggling} onCheckedChange={toggle}>
          <Switch.Thumb className="switch-thumb" />
        </Switch.Root>
      </Row>
      <Row label={d.settings.usage.lastReport} hint={<span className="last-report">{last.text}</span>}>
        <span className="update-value">
          {last.notDone ? <span className="result-chip warning">{d.common.notDone}</span> : null}
          <button type="button" onClick={see}>{d.settings.usage.see}</button>
        </span>
      </Row>
      <Dialog.Root open={preview !== null} onOpenChange={(o) => { if (!o) setPreview(null); }}>
        <Dialog.Portal>
          <Dialog.Overlay className="pc-overlay" />
          <Dialog.Content className="pc-dialog report-preview-dialog">
            <Dialog.Title asChild>
              <h2>{d.settings.usage.previewTitle}</h2>
            </Dialog.Title>
            <Dialog.Description>{d.settings.usage.previewBody}</Dialog.Description>
            <pre className="report-preview" lang="en" translate="no" tabIndex={0}>{preview}</pre>
            <div className="pc-footer">
              <Dialog.Close asChild>
                <button type="button" className="primary">{d.common.done}</button>
              </Dialog.Close>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </section>
  );
}
