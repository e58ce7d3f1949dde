import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { CommandResult } from "../../client/protocol";
import type { HubClient } from "../../client/hubClient";
import type { Dictionary } from "../../i18n/dictionary";
import { dict } from "../../i18n/language";
import { useClient } from "../hooks";
import { useNotify, type Notice } from "../notifications";
import type { ProblemMark } from "./labModel";
import { countForClass } from "./classes/lessons";
import { actionKey, classCountKey, powerOp, summarizeCommandResult, type RunnableAction } from "./commandResult";

export type { RunnableAction } from "./commandResult";

// A problem mark that remembers the whole action, for Try Again.
export interface ActionMark extends ProblemMark {
  run: RunnableAction;
}

interface Busy { key: string; token: number }

export interface RunnerMarks {
  // Device id to the action key of what runs on it.
  running: Record<string, string>;
  problems: Record<string, ActionMark>;
  retry: (id: string) => void;
}

type Run = (action: RunnableAction, targets: string[]) => void;

const RunContext = createContext<Run | null>(null);
const MarksContext = createContext<RunnerMarks | null>(null);

export function useRunAction(): Run {
  const run = useContext(RunContext);
  if (!run) throw new Error("no action runner");
  return run;
}

export function useActionMarks(): RunnerMarks {
  const marks = useContext(MarksContext);
  if (!marks) throw new Error("no action runner");
  return marks;
}

export function busyText(d: Dictionary, key: string | undefined): string | undefined {
  return key === undefined ? undefined : d.progress[key] ?? d.progress.other;
}

// The affected PCs: the targets, or with none every online PC (every PC not online for wake).
export function affectedPcs(client: HubClient, action: RunnableAction, targets: string[]): string[] {
  if (targets.length > 0) return [...new Set(targets)];
  const online = (presence: string) => presence === "online";
  return client
    .getState()
    .devices.filter((x) => (action === "wake" ? !online(x.presence) : online(x.presence)))
    .map((x) => x.id);
}

// What the runner shows once the hub answered.
export function resultNotice(
  d: Dictionary, action: RunnableAction, result: CommandResult, affected: string[], run: Run,
): Notice {
  const summary = summarizeCommandResult(d, result);
  const failedIds = result.failed.filter((f) => f.device_id !== "*").map((f) => f.device_id);
  const op = powerOp(action);
  if (op && result.ok > 0) {
    const failed = new Set(failedIds);
    const cancel = affected.filter((id) => !failed.has(id));
    return {
      tone: summary.tone,
      title: d.power.counting[op](result.ok),
      description: summary.tone === "success" ? d.power.countingHint : summary.description,
      durationMs: 30_000,
      action: { label: d.power.cancel, run: () => run({ kind: "cancel_power" }, cancel) },
    };
  }
  return {
    ...summary,
    action: failedIds.length > 0 ? { label: d.result.retryAll(failedIds.length), run: () => run(action, failedIds) } : undefined,
  };
}

export function ActionRunnerProvider({ children }: { children: ReactNode }) {
  const client = useClient();
  const notify = useNotify();
  const [running, setRunning] = useState<Record<string, Busy>>({});
  const [problems, setProblems] = useState<Record<string, ActionMark>>({});
  const tokens = useRef(0);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const runRef = useRef<Run>(() => {});

  const runAction = useCallback<Run>(
    (action, targets) => {
      const affected = affectedPcs(client, action, targets);
      const key = actionKey(action);
      const token = ++tokens.current;
      setRunning((r) => {
        const next = { ...r };
        for (const id of affected) next[id] = { key, token };
        return next;
      });
      setProblems((p) => {
        if (!affected.some((id) => id in p)) return p;
        const next = { ...p };
        for (const id of affected) delete next[id];
        return next;
      });
      const count = classCountKey(action);
      if (count) countForClass(count);

      const request = action === "wake" ? client.wake(targets) : client.command(targets, action);
      request
        .then(
          (result) => {
            const d = dict();
            if (alive.current) {
              const known = new Set(client.getState().devices.map((x) => x.id));
              const at = Date.now();
              const marks = result.failed.filter((f) => f.device_id !== "*" && known.has(f.device_id));
              if (marks.length > 0) {
                setProblems((p) => {
                  const next = { ...p };
                  for (const f of marks) {
                    // The reason stays as the hub wrote it; the tile translates it when drawn.
                    next[f.device_id] = { action: action === "wake" ? "wake" : action.kind, key, reason: f.error, at, run: action };
                  }
                  return next;
                });
              }
            }
            notify(resultNotice(d, action, result, affected, runRef.current));
          },
          (failure: unknown) => {
            const text = failure instanceof Error ? failure.message : String(failure);
            notify({ tone: "danger", title: dict().result.notSent, description: text });
          },
        )
        .finally(() => {
          if (!alive.current) return;
          setRunning((r) => {
            const next = { ...r };
            for (const id of affected) if (next[id]?.token === token) delete next[id];
            return next;
          });
        });
    },
    [client, notify],
  );
  runRef.current = runAction;

  const retry = useCallback(
    (id: string) => {
      const mark = problems[id];
      if (mark) runAction(mark.run, [id]);
    },
    [problems, runAction],
  );

  const marks = useMemo<RunnerMarks>(() => {
    const keys: Record<string, string> = {};
    for (const [id, busy] of Object.entries(running)) keys[id] = busy.key;
    return { running: keys, problems, retry };
  }, [running, problems, retry]);

  return (
    <RunContext.Provider value={runAction}>
      <MarksContext.Provider value={marks}>{children}</MarksContext.Provider>
    </RunContext.Provider>
  );
}
