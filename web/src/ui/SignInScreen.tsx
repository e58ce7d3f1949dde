import { useEffect, useId, useState, type FormEvent } from "react";
import { isTroubleLink, pollLabLink, type LabLink } from "../shell/bridge";
import { translateHubText } from "../i18n/translate";
import { useClient, useClientState, useDict } from "./hooks";
import { Logo } from "./Logo";
import { LanguagePicker } from "./LanguagePicker";
import { linkView } from "./remote/linkStatus";
import { ConnectLabDialog } from "./remote/ConnectLabDialog";
import { UseThisComputerDialog } from "./remote/UseThisComputerDialog";
import type { AuthResult } from "../client/protocol";

function useLabLink(): LabLink | null {
  const [link, setLink] = useState<LabLink | null>(null);
  useEffect(() => pollLabLink(setLink), []);
  return link;
}

export function SignInScreen() {
  const client = useClient();
  const state = useClientState();
  const d = useDict();
  const link = useLabLink();
  const ids = useId();
  const [name, setName] = useState("");
  const [pin, setPin] = useState("");
  const [confirm, setConfirm] = useState("");
  const [labNameInput, setLabNameInput] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState<"connect" | "back" | null>(null);

  const setup = state.needsSetup;
  const open = state.connection === "open";
  const lab = linkView(d, link);
  const notice = state.signedOutReason ? translateHubText(d, state.signedOutReason) : null;
  const edit = (set: (v: string) => void) => (e: { target: { value: string } }) => {
    set(e.target.value);
    setError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !open) return;
    if (setup && pin !== confirm) {
      setError(d.auth.pinsDiffer);
      return;
    }
    setBusy(true);
    try {
      const result: AuthResult = setup
        ? await client.setup(name, pin, labNameInput ?? state.labName)
        : await client.login(name, pin);
      if (!result.ok) setError(result.error ? translateHubText(d, result.error) : d.auth.couldNotLogIn);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(false);
    }
  };

  const errorId = `${ids}-error`;
  const errorText = error ? (
    <p id={errorId} className="field-error" role="alert">{error}</p>
  ) : null;

  return (
    <main className="signin">
      <div className="signin-card">
        <Logo size={48} />
        <h1>{setup ? d.auth.setupTitle : d.auth.loginTitle}</h1>
        <p className="signin-intro">{setup ? d.auth.setupIntro : state.labName || d.auth.product}</p>
        {!setup && notice ? <div className="banner banner-status" role="status">{notice}</div> : null}
        <form onSubmit={submit} noValidate>
          {setup ? (
            <label className="field">
              <span>{d.auth.labName}</span>
              <input
                value={labNameInput ?? state.labName}
                onChange={edit((v) => setLabNameInput(v))}
                placeholder={d.auth.labNamePlaceholder}
                maxLength={60}
                autoComplete="off"
                required
              />
            </label>
          ) : null}
          <label className="field">
            <span>{d.common.name}</span>
            <input
              value={name}
              onChange={edit(setName)}
              placeholder={setup ? d.auth.namePlaceholder : undefined}
              autoComplete="username"
              autoFocus
              required
            />
          </label>
          <label className="field">
            <span>{d.auth.pin}</span>
            <input
              type="password"
              value={pin}
              onChange={edit(setPin)}
              placeholder={setup ? d.auth.pinHint : undefined}
              autoComplete={setup ? "new-password" : "current-password"}
              aria-invalid={!!error}
              aria-describedby={!setup && error ? errorId : undefined}
              required
            />
          </label>
          {!setup ? errorText : null}
          {setup ? (
            <label className="field">
              <span>{d.auth.confirmPin}</span>
              <input
                type="password"
                value={confirm}
                onChange={edit(setConfirm)}
                autoComplete="new-password"
                aria-invalid={!!error}
                aria-describedby={error ? errorId : undefined}
                required
              />
            </label>
          ) : null}
          {setup ? errorText : null}
          <button
            type="submit"
            className="primary wide"
            disabled={busy || !open || !name || !pin || (setup && (!confirm || !(labNameInput ?? state.labName)))}
          >
            {setup ? d.auth.createAdmin : d.auth.logIn}
          </button>
          {!open && !isTroubleLink(link) ? <p className="muted center">{d.connection.connecting}</p> : null}
        </form>
        {lab.text ? <p className={`link-line ${lab.tone}`} aria-live="polite">{lab.text}</p> : null}
        {lab.connectOther || lab.useThisComputer ? (
          <div className="link-buttons">
            {lab.connectOther ? (
              <button type="button" onClick={() => setDialog("connect")}>{d.remote.connectOther}</button>
            ) : null}
            {lab.useThisComputer ? (
              <button type="button" onClick={() => setDialog("back")}>{d.remote.useThisComputer}</button>
            ) : null}
          </div>
        ) : null}
        {link ? (
          <>
            <ConnectLabDialog open={dialog === "connect"} onClose={() => setDialog(null)} />
            <UseThisComputerDialog open={dialog === "back"} onClose={() => setDialog(null)} />
          </>
        ) : null}
        <LanguagePicker />
        {state.labFingerprint ? (
          <p className="fingerprint">
            {d.auth.fingerprint}
            <br />
            <span lang="en" className="mono">{state.labFingerprint}</span>
          </p>
        ) : null}
      </div>
    </main>
  );
}
