import { useState, type FormEvent, type ReactNode } from "react";
import { AlertDialog, Dialog, Popover } from "radix-ui";
import { useDict } from "../../hooks";

// The one field of a bar form: a line, or a text area of `rows` lines.
export interface FormField {
  label: string;
  value: string;
  onChange: (text: string) => void;
  rows?: number;
  placeholder?: string;
  maxLength?: number;
  url?: boolean;
  spellCheck?: boolean;
  // A prefilled start ("https://") is kept: focus puts the caret after it.
  caretAtEnd?: boolean;
}

export interface BarFormProps {
  // "popover" hangs from its bar button, "dialog" stands over the page, and
  // "confirm" is an alert dialog that only asks (no field).
  frame: "popover" | "dialog" | "confirm";
  open: boolean;
  onOpenChange: (open: boolean) => void;
  trigger?: ReactNode;
  title: string;
  // "To {target}" under the title.
  to?: string;
  body?: string;
  field?: FormField;
  // Below the field (hints, quick entries); `edit` changes the field's text.
  extra?: (edit: (text: string) => void) => ReactNode;
  cta: string;
  danger?: boolean;
  // Checks and sends; answers the problem to show, or nothing once sent.
  onSubmit: () => string | null | void;
}

// Title, "To {target}", one field with its check, Cancel and the action button:
// the shape every form of the bar shares. A problem shows until the field
// changes, and each opening starts without one.
export function BarForm(p: BarFormProps) {
  const d = useDict();
  const [problem, setProblem] = useState<string | null>(null);
  const [wasOpen, setWasOpen] = useState(p.open);
  if (p.open !== wasOpen) {
    setWasOpen(p.open);
    setProblem(null);
  }
  const field = p.field;
  const edit = (text: string) => {
    field?.onChange(text);
    setProblem(null);
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setProblem(p.onSubmit() ?? null);
  };

  const fieldAndProblem = (
    <>
      {field ? (
        <label className="field">
          <span>{field.label}</span>
          {field.rows ? (
            <textarea
              rows={field.rows}
              maxLength={field.maxLength}
              value={field.value}
              placeholder={field.placeholder}
              spellCheck={field.spellCheck}
              aria-invalid={!!problem}
              onChange={(e) => edit(e.target.value)}
            />
          ) : (
            <input
              value={field.value}
              maxLength={field.maxLength}
              placeholder={field.placeholder}
              inputMode={field.url ? "url" : undefined}
              spellCheck={field.spellCheck}
              aria-invalid={!!problem}
              onFocus={(e) => {
                if (!field.caretAtEnd) return;
                const el = e.currentTarget;
                el.setSelectionRange(el.value.length, el.value.length);
              }}
              onChange={(e) => edit(e.target.value)}
            />
          )}
        </label>
      ) : null}
      {p.extra?.(edit)}
      {problem ? <p className="field-error" role="alert">{problem}</p> : null}
    </>
  );
  const action = <button type="submit" className={p.danger ? "danger" : "primary"}>{p.cta}</button>;

  if (p.frame === "popover") {
    return (
      <Popover.Root open={p.open} onOpenChange={p.onOpenChange}>
        <Popover.Trigger asChild>{p.trigger}</Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="popover bar-form" side="top" sideOffset={8} aria-label={p.title}>
            <form onSubmit={submit}>
              <h2>{p.title}</h2>
              <p className="muted">{p.to}</p>
              {p.body ? <p>{p.body}</p> : null}
              {fieldAndProblem}
              <div className="form-buttons">
                <button type="button" onClick={() => p.onOpenChange(false)}>{d.common.cancel}</button>
                {action}
              </div>
            </form>
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    );
  }

  if (p.frame === "confirm") {
    return (
      <AlertDialog.Root open={p.open} onOpenChange={p.onOpenChange}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="bar-overlay" />
          <AlertDialog.Content className="bar-dialog">
            <form onSubmit={submit}>
              <AlertDialog.Title>{p.title}</AlertDialog.Title>
              {p.to ? <p className="muted">{p.to}</p> : null}
              <AlertDialog.Description>{p.body}</AlertDialog.Description>
              {fieldAndProblem}
              <div className="form-buttons">
                <AlertDialog.Cancel asChild>
                  <button type="button">{d.common.cancel}</button>
                </AlertDialog.Cancel>
                {action}
              </div>
            </form>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    );
  }

  return (
    <Dialog.Root open={p.open} onOpenChange={p.onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="bar-overlay" />
        <Dialog.Content className="bar-dialog">
          <form onSubmit={submit}>
            <Dialog.Title>{p.title}</Dialog.Title>
            <Dialog.Description className="muted">{p.to}</Dialog.Description>
            {p.body ? <p>{p.body}</p> : null}
            {fieldAndProblem}
            <div className="form-buttons">
              <Dialog.Close asChild>
                <button type="button">{d.common.cancel}</button>
              </Dialog.Close>
              {action}
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
