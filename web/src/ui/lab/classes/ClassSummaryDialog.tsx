import { Dialog } from "radix-ui";
import { useDict, useLanguage } from "../../hooks";
import { useNotify } from "../../notifications";
import { copyText } from "../../copyText";
import type { LessonRecord } from "./lessons";
import { sortedStudents, summaryPairs, summaryText, summaryWhen } from "./classSummary";
import "../../../styles/classes.css";

export function ClassSummaryDialog({ record, onClose }: { record: LessonRecord | null; onClose: () => void }) {
  const d = useDict();
  const lang = useLanguage();
  const notify = useNotify();

  const copy = (r: LessonRecord) => {
    // Started inside the click, so that the fallback copy still counts as the user's.
    void copyText(summaryText(d, lang, r)).then((ok) =>
      notify(ok ? { tone: "success", title: d.lesson.copied } : { tone: "danger", title: d.about.notCopied }),
    );
  };

  return (
    <Dialog.Root open={!!record} onOpenChange={(o) => { if (!o) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="lesson-overlay" />
        {record ? (
          <Dialog.Content className="lesson-dialog">
            <div className="lesson-head">
              <svg className="lesson-icon done" viewBox="0 0 24 24" aria-hidden="true"><path d="m5 12.5 4.5 4.5L19 7.5" /></svg>
              <div className="lesson-head-text">
                <Dialog.Title className="lesson-title ellipsis" title={record.name}>{record.name}</Dialog.Title>
                <Dialog.Description className="muted lesson-body">
                  {d.lesson.summaryTitle} · {summaryWhen(d, lang, record)}
                </Dialog.Description>
              </div>
            </div>
            <dl className="lesson-pairs">
              {summaryPairs(d, record).map(([label, value]) => (
                <div key={label}>
                  <dt>{label}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
            {record.students.length > 0 ? (
              <ul className="lesson-students" aria-label={d.lesson.students}>
                {sortedStudents(lang, record).map((s) => <li key={s} className="ellipsis" title={s}>{s}</li>)}
              </ul>
            ) : (
              <p className="muted">{d.lesson.studentsNone}</p>
            )}
            <p className="muted lesson-note">{d.lesson.note}</p>
            <div className="lesson-footer">
              <button type="button" onClick={() => copy(record)}>{d.lesson.copy}</button>
              <button type="button" className="primary" onClick={onClose}>{d.common.done}</button>
            </div>
          </Dialog.Content>
        ) : null}
      </Dialog.Portal>
    </Dialog.Root>
  );
}
