// The sign-in token lives in this tab's session storage only; storage errors
// never reach the caller.

const KEY = "kiv-control-session";

export function readToken(): string | null {
  try {
    const t = window.sessionStorage.getItem(KEY);
    return t ? t : null;
  } catch {
    return null;
  }
}

export function writeToken(token: string | null): void {
  try {
    if (token) window.sessionStorage.setItem(KEY, token);
    else window.sessionStorage.removeItem(KEY);
  } catch {
    // a tab without storage simply resumes nothing
  }
}
