// Every request a screen makes of the hub, with the event that answers it,
// and the one table of requests that wait for their answer.
import type {
  Action, AuditEntry, AuditFilter, AuthResult, CommandResult, FileOffer, Role, Seat,
} from "./protocol";

export interface AuditPage { entries: AuditEntry[]; total: number }

// The events that answer a request, and what each answer holds.
export interface Answers {
  auth: AuthResult;
  done: undefined;
  command_result: CommandResult;
  audit: AuditPage;
  usage_preview: string;
}
export type Answer = keyof Answers;

type Fields = Record<string, unknown>;

function row<const A extends Answer, P extends unknown[]>(answer: A, type: string, fields: (...args: P) => Fields) {
  return { answer, type, fields };
}
const nothing = (): Fields => ({});

// Method name, message type, the members after "type" and "request_id", and
// the event that answers it.
export const REQUESTS = {
  setup: row("auth", "setup", (name: string, pin: string, labName: string) => ({ name, pin, lab_name: labName })),
  login: row("auth", "login", (name: string, pin: string) => ({ name, pin })),
  setRoom: row("done", "set_room", (rows: number, cols: number) => ({ rows, cols })),
  setSeat: row("done", "set_seat", (deviceId: string, seat: Seat | null) => ({ device_id: deviceId, seat })),
  renameLab: row("done", "rename_lab", (name: string) => ({ name })),
  renamePc: row("done", "rename_pc", (deviceId: string, name: string) => ({ device_id: deviceId, name })),
  startClass: row("done", "start_class", (name: string) => ({ name })),
  endClass: row("done", "end_class", nothing),
  control: row("done", "control", (deviceId: string | null) => ({ device: deviceId })),
  changePin: row("done", "change_pin", (oldPin: string, newPin: string) => ({ old_pin: oldPin, new_pin: newPin })),
  addUser: row("done", "add_user", (name: string, pin: string, role: Role) => ({ name, pin, role })),
  removeUser: row("done", "remove_user", (name: string) => ({ name })),
  resetPin: row("done", "reset_pin", (name: string, pin: string) => ({ name, pin })),
  stopPresenting: row("done", "stop_presenting", nothing),
  setUsageReports: row("done", "set_usage_reports", (on: boolean) => ({ on })),
  openPairing: row("done", "open_pairing", nothing),
  closePairing: row("done", "close_pairing", nothing),
  approve: row("done", "approve_pairing", (pairingId: string) => ({ pairing_id: pairingId })),
  decline: row("done", "reject_pairing", (pairingId: string) => ({ pairing_id: pairingId })),
  unpair: row("done", "unpair", (deviceId: string) => ({ device_id: deviceId })),
  shareFiles: row("done", "share_files", (shareId: string, targets: string[], files: FileOffer[]) => ({
    share_id: shareId, targets, files,
  })),
  command: row("command_result", "command", (targets: string[], action: Action) => ({ targets, action })),
  wake: row("command_result", "wake", (targets: string[]) => ({ targets })),
  updatePcs: row("command_result", "update_pcs", (targets: string[]) => ({ targets })),
  previewUsageReport: row("usage_preview", "preview_usage_report", nothing),
  // who and action only when the filter gives them
  audit: row("audit", "audit", (limit = 50, offset = 0, filter: AuditFilter = {}) => ({
    limit, offset, ...(filter.who ? { who: filter.who } : {}), ...(filter.action ? { action: filter.action } : {}),
  })),
};

type Rows = typeof REQUESTS;
export type Requests = {
  [K in keyof Rows]: (...args: Parameters<Rows[K]["fields"]>) => Promise<Answers[Rows[K]["answer"]]>;
};
export type RequestRow = { answer: Answer; type: string; fields: (...args: never[]) => Fields };

interface Waiting {
  answer: Answer;
  resolve: (value: never) => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

// Requests waiting for their answer, by request_id. Each ends in exactly one
// way: its answer, its time limit, a done for its id, or the socket's close.
export class WaitingRequests {
  private waiting = new Map<string, Waiting>();

  add<A extends Answer>(id: string, answer: A, resolve: (value: Answers[A]) => void, reject: (e: Error) => void, timer: ReturnType<typeof setTimeout>): void {
    this.waiting.set(id, { answer, resolve, reject, timer });
  }

  has(answer: Answer, id: string): boolean {
    return this.waiting.get(id)?.answer === answer;
  }

  // Settles the request `id` when it waits for this kind of answer.
  resolve<A extends Answer>(answer: A, id: string, value: Answers[A]): void {
    const w = this.take(id, [answer]);
    // The entry was added with a resolver for this same answer.
    (w?.resolve as ((value: Answers[A]) => void) | undefined)?.(value);
  }

  reject(id: string, answers: readonly Answer[], e: Error): boolean {
    const w = this.take(id, answers);
    w?.reject(e);
    return w !== undefined;
  }

  // The time limit ran out: the entry leaves without a timer to clear.
  expire(id: string, e: Error): void {
    const w = this.waiting.get(id);
    if (!w) return;
    this.waiting.delete(id);
    w.reject(e);
  }

  rejectAll(e: Error): void {
    const all = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of all) {
      clearTimeout(w.timer);
      w.reject(e);
    }
  }

  private take(id: string, answers: readonly Answer[]): Waiting | undefined {
    const w = this.waiting.get(id);
    if (!w || !answers.includes(w.answer)) return undefined;
    this.waiting.delete(id);
    clearTimeout(w.timer);
    return w;
  }
}
