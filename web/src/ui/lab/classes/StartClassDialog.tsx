import { useMemo, useState } from "react";
import { Dialog } from "radix-ui";
import { useDict, useLanguage } from "../../hooks";
import { readPast, readRecent, type LessonRecord } from "./lessons";
import { pastRow } from "./classSummary";
import "../../../styles/classes.css";

const PAST_SHOWN = 5;

interface Props {
  open: boolean;
  onClose: () => void;
  onStart: (name: string) => void;
  onShowPast: (record: LessonRecord) => void;
}

export function ClassIcon() {
  return (
    <svg className="lesson-icon" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M3 8.5 12 4l9 4.5-9 4.5z" />
      <path d="M7 11v4.5c0 1.4 2.2 2.5 5 2.5s5-1.1 5-2.5V11" />
    </svg>
  );
}

export function StartClassDialog({ open, onClose, onStart, onShowPast }: Props) {
  const d = useDict();
  const lang = useLanguage();
  const [name, setName] = useState("");
  // Read as the dialog opens, not kept up to date while it is open.
  const recent = useMemo(() => (open ? readRecent() : []), [open]);
  const past = useMemo(() => (open ? readPast().slice(0, PAST_SHOWN) : []), [open]);

  const start = (chosen: string) => {
    onStart(chosen);
    setName("");
    onClose();
  };

  return (
    <Dialog.Root open={open} onOpenChange={(o) => { if (!o) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="lesson-overlay" />
        <Dialog.Content className="lesson-dialog">
          <form
            onSubmit={(e) => {
              e.preventDefault();
              start(name.trim() || d.lesson.name);
            }}
          >
            <div className="lesson-head">
              <ClassIcon />
              <div>
                <Dialog.Title className="lesson-title">{d.lesson.startTitle}</Dialog.Title>
                <Dialog.Description className="muted lesson-body">{d.lesson.startBody}</Dialog.Description>
              </div>
            </div>
            <label className="field">
              <span>{d.lesson.name}</span>
              <input
                autoFocus
                maxLength={60}
                placeholder={d.lesson.namePlaceholder}
                value={name}
                onChange={(e) => setName(e.target.value)}
              />
            </label>
            {recent.length > 0 ? (
              <section className="lesson-section" aria-label={d.lesson.recent}>
                <h3>{d.lesson.recent}</h3>
                <div className="lesson-recent">
                  {recent.map((r) => (
                    <button key={r} type="button" className="chip ellipsis" title={r} onClick={() => start(r)}>{r}</button>
                  ))}
                </div>
              </section>
            ) : null}
            {past.length > 0 ? (
              <section className="lesson-section" aria-label={d.lesson.past}>
                <h3>{d.lesson.past}</h3>
                <ul className="lesson-past">
                  {past.map((r) => (
                    <li key={r.startedAt}>
                      <button type="button" className="lesson-past-row" onClick={() => onShowPast(r)}>
                        <strong className="ellipsis" title={r.name}>{r.name}</strong>
                        <span className="muted">{pastRow(d, lang, r)}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              </section>
            ) : null}
            <div className="lesson-footer">
              <button type="button" onClick={onClose}>{d.common.cancel}</button>
              <button type="submit" className="primary">{d.lesson.startCta}</button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
