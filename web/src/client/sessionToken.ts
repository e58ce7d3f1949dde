// The sign-in token lives in this tab's session storage only, filed under the
// hub address that issued it: a page opened on another ?hub= must never hand
// a token to a hub that did not give it. Storage errors never reach the caller.
import * as v from "valibot";

const KEY = "kiv-control-session";

// Hub address -> token. Anything else under the key (an older plain token, a
// hand-edited value) names no hub, so it resumes nowhere.
const Tokens = v.record(v.string(), v.pipe(v.string(), v.nonEmpty()));
type Tokens = v.InferOutput<typeof Tokens>;

// One spelling per address, so "WS://Hub:80/console" and "ws://hub/console" share a token.
function hubKey(hub: string): string {
  try {
    return new URL(hub).href;
  } catch {
    return hub;
  }
}

function readAll(): Tokens {
  const text = window.sessionStorage.getItem(KEY);
  if (!text) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  const parsed = v.safeParse(Tokens, value);
  return parsed.success ? parsed.output : {};
}

export function readToken(hub: string): string | null {
  try {
    const tokens = readAll();
    const key = hubKey(hub);
    return Object.prototype.hasOwnProperty.call(tokens, key) ? tokens[key] : null;
  } catch {
    return null;
  }
}

// An empty or null token forgets this hub's token; the key goes once none is left.
export function writeToken(hub: string, token: string | null): void {
  try {
    const tokens = readAll();
    const key = hubKey(hub);
    if (token) tokens[key] = token;
    else delete tokens[key];
    if (Object.keys(tokens).length > 0) window.sessionStorage.setItem(KEY, JSON.stringify(tokens));
    else window.sessionStorage.removeItem(KEY);
  } catch {
    // a tab without storage simply resumes nothing
  }
}
