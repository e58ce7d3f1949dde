// The desktop application's page bridge. In a browser there is none, and the
// desktop-only parts of the page stay away.

export interface KivShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  setTitle(text: string): void;
  setTheme(theme: "light" | "dark" | null): void;
}

declare global {
  interface Window {
    kivShell?: KivShell;
  }
}

export type LabLinkState = "local" | "connecting" | "connected" | "unreachable" | "not_trusted" | "other_lab" | "failed";
export interface LabLink {
  state: LabLinkState;
  hub?: string;
  fingerprint?: string;
  expected?: string;
  detail?: string;
}

// What probe_lab answers: the lab that answered at the normalised address.
export type ProbeCheck = "trusted" | "changed" | "new";
export interface LabProbe {
  hub: string;
  fingerprint: string;
  check: ProbeCheck;
  previous: string | null;
}

export function shell(): KivShell | null {
  return typeof window !== "undefined" && window.kivShell ? window.kivShell : null;
}

export class CommandError extends Error {
  readonly code: string;
  readonly detail: string;
  constructor(code: string, detail: string) {
    super(detail);
    this.code = code;
    this.detail = detail;
  }
}

// A failure with a code becomes a CommandError; a string becomes an error with that text.
export function toCommandFailure(failure: unknown): Error {
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") {
    const f = failure as { code: string; detail?: unknown };
    return new CommandError(f.code, typeof f.detail === "string" ? f.detail : "");
  }
  if (failure instanceof Error) return failure;
  return new Error(typeof failure === "string" ? failure : String(failure));
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const s = shell();
  if (!s) throw new Error("no desktop application");
  try {
    return (await s.invoke(command, args)) as T;
  } catch (failure) {
    throw toCommandFailure(failure);
  }
}

// The code is looked up as the dictionary's own key only, so a code such as
// "constructor" shows its detail rather than something inherited.
export function commandErrorText(errors: Record<string, string>, failure: unknown): string {
  if (failure instanceof CommandError) return Object.hasOwn(errors, failure.code) ? errors[failure.code] : failure.detail;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

export const LINK_POLL_MS = 2_000;

export function isTroubleLink(link: LabLink | null): boolean {
  return !!link && link.state !== "local" && link.state !== "connected";
}

// Polls lab_link while the caller keeps it alive; stops on local, connected or any failure.
export function pollLabLink(onLink: (link: LabLink) => void): () => void {
  let alive = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const tick = () => {
    invoke<LabLink>("lab_link").then(
      (link) => {
        if (!alive) return;
        onLink(link);
        if (link.state !== "local" && link.state !== "connected") timer = setTimeout(tick, LINK_POLL_MS);
      },
      () => {
        // polling ends quietly
      },
    );
  };
  if (shell()) tick();
  return () => {
    alive = false;
    if (timer) clearTimeout(timer);
  };
}
