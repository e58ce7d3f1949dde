import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { Dialog } from "radix-ui";
import { useDict } from "../hooks";
import { useNotify } from "../notifications";
import { pinDialogError } from "./pinRules";
import "../../styles/pcs.css";
import "../../styles/admin.css";

export interface PinDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description: string;
  // Fields above the PINs; the first of them takes the focus when there is no Current PIN.
  extra?: ReactNode;
  askCurrent?: boolean;
  cta: string;
  success: () => string;
  check?: () => string | null;
  run: (pin: string, current: string) => Promise<void>;
  // Told when the dialog closes, to empty the extra fields.
  onReset?: () => void;
}

// One dialog behind Change PIN, Add Teacher and Reset PIN.
export function PinDialog(p: PinDialogProps) {
  const d = useDict();
  const notify = useNotify();
  const [current, setCurrent] = useState("");
  const [pin, setPin] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const errorId = useId();
  const hintId = useId();
  const newId = useId();
  const form = useRef<HTMLFormElement>(null);
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);

  const reset = () => {
    setCurrent("");
    setPin("");
    setConfirm("");
    setError(null);
    p.onReset?.();
  };

  const close = (open: boolean) => {
    if (!open) reset();
    p.onOpenChange(open);
  };

  const send = () => {
    const problem = pinDialogError(d, pin, confirm, p.check);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    p.run(pin, current).then(
      () => {
        if (!mounted.current) return;
        setBusy(false);
        notify({ tone: "success", title: p.success() });
        close(false);
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        setBusy(false);
        setError(failure instanceof Error ? failure.message : String(failure));
      },
    );
  };

  const edit = (set: (v: string) => void) => (e: React.ChangeEvent<HTMLInputElement>) => {
    set(e.target.value);
    setError(null);
  };

  return (
    <Dialog.Root open={p.open} onOpenChange={close}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay" />
        <Dialog.Content
          className="pc-dialog pin-dialog"
          onOpenAutoFocus={(e) => {
            // Current PIN first, else the first extra field, else New PIN.
            const first = form.current?.querySelector<HTMLElement>("[data-first-field], input");
            if (first) {
              e.preventDefault();
              first.focus();
            }
          }}
        >
          <form
            ref={form}
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy) send();
            }}
          >
            <Dialog.Title asChild><h2>{p.title}</h2></Dialog.Title>
            <Dialog.Description>{p.description}</Dialog.Description>
            {p.extra}
            {p.askCurrent ? (
              <label className="field">
                <span>{d.pin.current}</span>
                <input
                  type="password"
                  required
                  data-first-field=""
                  autoComplete="current-password"
                  value={current}
                  onChange={edit(setCurrent)}
                />
              </label>
            ) : null}
            <div className="field">
              <label htmlFor={newId}>{d.pin.new}</label>
              <input id={newId} type="password" required autoComplete="new-password" aria-describedby={hintId} value={pin} onChange={edit(setPin)} />
              <span className="field-hint" id={hintId}>{d.pin.hint}</span>
            </div>
            <label className="field">
              <span>{d.pin.confirm}</span>
              <input
                type="password"
                required
                autoComplete="new-password"
                value={confirm}
                aria-invalid={error ? true : undefined}
                aria-describedby={error ? errorId : undefined}
                onChange={edit(setConfirm)}
              />
            </label>
            {error ? <p className="field-error" id={errorId} role="alert">{error}</p> : null}
            <div className="pc-footer">
              <Dialog.Close asChild>
                <button type="button">{d.common.cancel}</button>
              </Dialog.Close>
              <button type="submit" className="primary" disabled={busy}>{p.cta}</button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ChangePinDialog({ open, onOpenChange, change }: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  change: (oldPin: string, newPin: string) => Promise<void>;
}) {
  const d = useDict();
  return (
    <PinDialog
      open={open}
      onOpenChange={onOpenChange}
      title={d.pin.changeTitle}
      description={d.pin.changeBody}
      askCurrent
      cta={d.pin.changeCta}
      success={() => d.pin.changed}
      run={(pin, current) => change(current, pin)}
    />
  );
}
