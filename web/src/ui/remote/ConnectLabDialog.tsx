import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { Dialog } from "radix-ui";
import { commandErrorText, invoke, type LabProbe } from "../../shell/bridge";
import { useDict } from "../hooks";
import { splitFingerprint } from "./splitFingerprint";
import "../../styles/remote.css";

interface Props {
  open: boolean;
  onClose: () => void;
}

// Asks for another lab's address, shows the fingerprint that answers there and,
// once the user has compared it, has the application pin that lab and restart.
// The address outlives a closing; everything else starts afresh.
export function ConnectLabDialog({ open, onClose }: Props) {
  const d = useDict();
  const [address, setAddress] = useState("");
  const [probe, setProbe] = useState<LabProbe | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [restarting, setRestarting] = useState(false);
  // Bumped whenever the steps start afresh, so a late answer finds nothing to change.
  const round = useRef(0);
  useEffect(() => () => void round.current++, []);
  const ids = useId();

  const reset = () => {
    round.current++;
    setProbe(null);
    setError(null);
    setBusy(false);
    setRestarting(false);
  };

  const close = () => {
    reset();
    onClose();
  };

  const sendAddress = (e: FormEvent) => {
    e.preventDefault();
    if (busy || address.trim() === "") return;
    const mine = ++round.current;
    setBusy(true);
    setError(null);
    invoke<LabProbe>("probe_lab", { address }).then(
      (answer) => {
        if (round.current !== mine) return;
        setProbe(answer);
        setBusy(false);
      },
      (failure: unknown) => {
        if (round.current !== mine) return;
        setError(commandErrorText(d.remote.errors, failure));
        setBusy(false);
      },
    );
  };

  const connect = () => {
    if (!probe || busy) return;
    const mine = round.current;
    setBusy(true);
    setRestarting(true);
    setError(null);
    // Success never answers: the application restarts and this page goes away.
    invoke("connect_lab", { address: probe.hub, fingerprint: probe.fingerprint }).catch((failure: unknown) => {
      if (round.current !== mine) return;
      setRestarting(false);
      setError(commandErrorText(d.remote.errors, failure));
      setBusy(false);
    });
  };

  const errorId = `${ids}-error`;
  return (
    <Dialog.Root open={open} onOpenChange={(o) => { if (!o) close(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay" />
        <Dialog.Content className="pc-dialog connect-lab">
          {probe ? (
            <>
              <Dialog.Title asChild><h2>{d.remote.compareTitle}</h2></Dialog.Title>
              <Dialog.Description>{d.remote.compareIntro(probe.hub)}</Dialog.Description>
              <div className="fingerprint-card mono" lang="en" data-testid="lab-fingerprint">
                {splitFingerprint(probe.fingerprint).map((line, i) => <div key={i}>{line}</div>)}
              </div>
              {probe.check === "trusted" ? <div className="banner banner-success">{d.remote.alreadyTrusted}</div> : null}
              {probe.check === "changed" ? (
                <div className="banner banner-danger" role="alert">{d.remote.changed(probe.previous ?? "?")}</div>
              ) : null}
              {error ? (
                <p className="field-error" role="alert">{error}</p>
              ) : restarting ? (
                <p className="muted" role="status">{d.remote.restarting}</p>
              ) : null}
              <div className="pc-footer">
                <button type="button" disabled={restarting} onClick={reset}>{d.remote.back}</button>
                <button type="button" className={probe.check === "changed" ? "danger" : "primary"} disabled={busy} onClick={connect}>
                  {d.remote.match}
                </button>
              </div>
            </>
          ) : (
            <form onSubmit={sendAddress} noValidate>
              <Dialog.Title asChild><h2>{d.remote.title}</h2></Dialog.Title>
              <Dialog.Description>{d.remote.intro}</Dialog.Description>
              <label className="field">
                <span>{d.remote.address}</span>
                <input
                  value={address}
                  onChange={(e) => {
                    setAddress(e.target.value);
                    setError(null);
                  }}
                  placeholder={d.remote.addressPlaceholder}
                  required
                  autoFocus
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  spellCheck={false}
                  inputMode="url"
                  lang="en"
                  aria-invalid={error ? true : undefined}
                  aria-describedby={error ? errorId : undefined}
                />
              </label>
              {error ? <p className="field-error" id={errorId} role="alert">{error}</p> : null}
              <div className="pc-footer">
                <Dialog.Close asChild>
                  <button type="button">{d.common.cancel}</button>
                </Dialog.Close>
                <button type="submit" className="primary" disabled={busy || address.trim() === ""}>{d.remote.next}</button>
              </div>
            </form>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
