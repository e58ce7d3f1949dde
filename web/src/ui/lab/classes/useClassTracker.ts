// The class this computer follows, kept in step with the hub's class and the PCs.
import { useCallback, useEffect } from "react";
import type { ClassView, DeviceView } from "../../../client/protocol";
import { useClient, useDict, usePref } from "../../hooks";
import { useNotify } from "../../notifications";
import {
  LESSON_KEY, collectLesson, finishLesson, followClass, readLesson, rememberClassName, type LessonRecord,
} from "./lessons";

// The open record, re-read whenever any view writes it.
export function useLesson(): LessonRecord | null {
  return usePref(LESSON_KEY, readLesson);
}

// Used once, by the main view: opens, replaces and archives the record as the
// hub's class changes, and collects students and hands while it is open.
export function useClassTracker(devices: DeviceView[], klass: ClassView | null | undefined): void {
  const lesson = useLesson();
  useEffect(() => {
    followClass(klass, Date.now());
  }, [klass, lesson]);
  useEffect(() => {
    if (lesson) collectLesson(devices);
  }, [devices, lesson]);
}

export interface ClassCommands {
  start: (name: string) => void;
  // The ended record for the summary, or null when there is none or end_class failed.
  end: () => Promise<LessonRecord | null>;
}

export function useClassCommands(): ClassCommands {
  const client = useClient();
  const notify = useNotify();
  const d = useDict();
  const start = useCallback((name: string) => {
    rememberClassName(name);
    client.startClass(name).catch((e: unknown) => {
      notify({ tone: "danger", title: d.lesson.notStarted, description: errorText(e) });
    });
  }, [client, notify, d]);
  const end = useCallback(async () => {
    const before = readLesson();
    try {
      await client.endClass();
    } catch (e) {
      notify({ tone: "danger", title: d.lesson.notEnded, description: errorText(e) });
      return null;
    }
    return finishLesson(before, Date.now());
  }, [client, notify, d]);
  return { start, end };
}

// The client's failures are already in the reader's language.
function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
