// The lab screen's class pieces: the title and class line while this computer
// follows a class, Start and End Class, their dialogs, and the help queue.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { ClientState } from "../../../client/hubClient";
import { formatTime } from "../../../i18n/dates";
import { useDict, useLanguage } from "../../hooks";
import { follows, runningMinutes, type LessonRecord } from "./lessons";
import { useClassCommands, useLesson } from "./useClassTracker";
import { useRunAction } from "../runAction";
import { StartClassDialog } from "./StartClassDialog";
import { ClassSummaryDialog } from "./ClassSummaryDialog";
import { HelpQueue, waitingPcs } from "./HelpQueue";

interface Args {
  state: ClientState;
  now: number;
  collapsed: boolean;
  // Selects that PC alone, clears the filter and shows the lab page.
  onHelpView: (id: string) => void;
}

export interface ClassPieces {
  // The followed class's name for the title, else null.
  title: string | null;
  // "{lab} · {teacher} started it at {time} · {minutes} min", else null.
  classLine: string | null;
  // End Class while following, Start Class while the hub has not said; only with PCs.
  headerButton: ReactNode;
  // The class banner's Start Class.
  bannerButton: ReactNode;
  dialogs: ReactNode;
  helpQueue: ReactNode;
  // Closes the help queue's popover (the tour starts with it closed).
  closeHelpQueue: () => void;
}

export function useClassView({ state, now, collapsed, onHelpView }: Args): ClassPieces {
  const d = useDict();
  const lang = useLanguage();
  const lesson = useLesson();
  const { start, end } = useClassCommands();
  const runAction = useRunAction();
  const [startOpen, setStartOpen] = useState(false);
  const [summary, setSummary] = useState<LessonRecord | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [ending, setEnding] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const followed = state.class && follows(state.class, lesson) ? { klass: state.class, record: lesson } : null;
  const hasPcs = state.devices.length > 0;

  const endClass = () => {
    setEnding(true);
    void end().then((record) => {
      if (!mounted.current) return;
      setEnding(false);
      if (record) setSummary(record);
    });
  };

  const startButton = (
    <button type="button" className="primary class-line-button" data-tour="class" onClick={() => setStartOpen(true)}>
      {d.lesson.start}
    </button>
  );
  const headerButton = !hasPcs ? null : followed ? (
    <button type="button" className="class-line-button" data-tour="class" disabled={ending} onClick={endClass}>
      {d.lesson.end}
    </button>
  ) : state.class === undefined ? startButton : null;

  const waiting = waitingPcs(state.devices);
  const closeHelpQueue = useCallback(() => setHelpOpen(false), []);

  return {
    title: followed ? followed.record.name : null,
    classLine: followed
      ? d.lesson.startedBy(
        state.labName || d.common.labControl, followed.klass.by, formatTime(lang, followed.record.startedAt),
        runningMinutes(followed.record.startedAt, now),
      )
      : null,
    headerButton,
    bannerButton: hasPcs ? startButton : null,
    dialogs: (
      <>
        <StartClassDialog
          open={startOpen}
          onClose={() => setStartOpen(false)}
          onStart={start}
          onShowPast={(record) => {
            setStartOpen(false);
            setSummary(record);
          }}
        />
        <ClassSummaryDialog record={summary} onClose={() => setSummary(null)} />
      </>
    ),
    closeHelpQueue,
    helpQueue: (
      <HelpQueue
        waiting={waiting}
        open={helpOpen}
        onOpenChange={setHelpOpen}
        onView={(id) => {
          setHelpOpen(false);
          onHelpView(id);
        }}
        onDone={(id) => runAction({ kind: "lower_hand" }, [id])}
        collapsed={collapsed}
        now={now}
      />
    ),
  };
}
