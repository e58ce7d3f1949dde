import { useState } from "react";
import type { PowerAction } from "../../../client/protocol";
import { useDict } from "../../hooks";
import { BarForm } from "./BarForm";
import { QUICK_SITES, appendSite, checkSites, isWebAddress, normalizeWebAddress, validSites } from "./webAddress";

const LOCK_TEXT_MAX = 500;
const START_URL = "https://";
const MAX_SITES = 50;

interface FormProps<T> {
  to: string;
  open: boolean;
  setOpen: (open: boolean) => void;
  send: (value: T) => void;
}

// Message: kept when cancelled, emptied once sent.
export function MessageForm({ disabled, to, open, setOpen, send }: FormProps<string> & { disabled: boolean }) {
  const d = useDict();
  const [text, setText] = useState("");
  const w = d.bar.message;
  return (
    <BarForm
      frame="popover"
      open={open}
      onOpenChange={setOpen}
      trigger={<button type="button" disabled={disabled} data-tour="message">{w.label}</button>}
      title={w.title}
      to={to}
      field={{ label: w.field, value: text, onChange: setText, placeholder: w.placeholder }}
      cta={w.cta}
      onSubmit={() => {
        const t = text.trim();
        if (!t) return w.empty;
        send(t);
        setText("");
        setOpen(false);
      }}
    />
  );
}

// Open Website: starts at "https://" and returns to it once sent.
export function WebsiteForm({ disabled, to, open, setOpen, send }: FormProps<string> & { disabled: boolean }) {
  const d = useDict();
  const [text, setText] = useState(START_URL);
  const w = d.bar.website;
  return (
    <BarForm
      frame="popover"
      open={open}
      onOpenChange={setOpen}
      trigger={<button type="button" disabled={disabled} data-tour="website">{w.label}</button>}
      title={w.title}
      to={to}
      field={{ label: w.field, value: text, onChange: setText, url: true, spellCheck: false, caretAtEnd: true }}
      cta={w.cta}
      onSubmit={() => {
        const url = normalizeWebAddress(text);
        if (!isWebAddress(url)) return w.invalid;
        send(url);
        setText(START_URL);
        setOpen(false);
      }}
    />
  );
}

// Lock with Message: kept when cancelled, emptied once sent.
export function LockTextForm({ to, open, setOpen, send }: FormProps<string>) {
  const d = useDict();
  const [text, setText] = useState("");
  const w = d.bar.lockWords;
  return (
    <BarForm
      frame="dialog"
      open={open}
      onOpenChange={setOpen}
      title={w.title}
      to={to}
      field={{ label: w.field, value: text, onChange: setText, rows: 3, maxLength: LOCK_TEXT_MAX, placeholder: w.placeholder }}
      cta={w.cta}
      onSubmit={() => {
        const t = text.trim();
        if (!t) return w.empty;
        send(t);
        setText("");
        setOpen(false);
      }}
    />
  );
}

// Block Websites: each opening starts from what the targets block now.
export function BlockSitesForm({ to, initial, open, setOpen, send }: FormProps<string[]> & { initial: string[] }) {
  const d = useDict();
  const [text, setText] = useState("");
  const [wasOpen, setWasOpen] = useState(false);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setText(initial.join("\n"));
  }
  const s = d.sites;
  const valid = validSites(text);
  const quick = QUICK_SITES.filter((site) => !valid.has(site));
  return (
    <BarForm
      frame="dialog"
      open={open}
      onOpenChange={setOpen}
      title={s.title}
      to={to}
      body={s.body}
      field={{ label: s.field, value: text, onChange: setText, rows: 5, placeholder: s.placeholder, spellCheck: false }}
      extra={(edit) => (
        <>
          <p className="muted hint">{s.hint}</p>
          {quick.length > 0 ? (
            <div className="quick-sites" role="group" aria-label={s.common}>
              <span>{s.common}</span>
              {quick.map((site) => (
                <button key={site} type="button" className="chip" onClick={() => edit(appendSite(text, site))}>
                  {site}
                </button>
              ))}
            </div>
          ) : null}
        </>
      )}
      cta={s.cta}
      onSubmit={() => {
        const r = checkSites(text);
        if (!r.ok) {
          if (r.problem === "invalid") return s.invalid(r.pieces.join(", "));
          return r.problem === "tooMany" ? s.tooMany(MAX_SITES) : s.none;
        }
        send(r.sites);
        setOpen(false);
      }}
    />
  );
}

// Restart, Shut Down and Log Out ask first, with the number of targets.
export function PowerForm({ op, count, onClose, onConfirm }: {
  op: PowerAction | null; count: number; onClose: () => void; onConfirm: (op: PowerAction) => void;
}) {
  const d = useDict();
  // The last one asked keeps its words while the dialog closes.
  const [shown, setShown] = useState<PowerAction>(op ?? "restart");
  if (op && op !== shown) setShown(op);
  const texts = d.power[op ?? shown];
  return (
    <BarForm
      frame="confirm"
      open={!!op}
      onOpenChange={(o) => (o ? null : onClose())}
      title={`${texts.verb(count)}?`}
      body={texts.body}
      cta={texts.verb(count)}
      danger
      onSubmit={() => {
        if (op) onConfirm(op);
      }}
    />
  );
}
