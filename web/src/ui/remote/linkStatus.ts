// What the sign-in screen says about the application's link to its lab, and
// which of the two lab buttons it offers.
import type { Dictionary } from "../../i18n/dictionary";
import type { LabLink } from "../../shell/bridge";

export type LinkTone = "danger" | "muted";

export interface LinkView {
  text: string | null;
  tone: LinkTone | null;
  connectOther: boolean;
  useThisComputer: boolean;
}

export function linkStatusText(d: Dictionary, link: LabLink | null): string | null {
  if (!link) return null;
  const hub = link.hub ?? "";
  switch (link.state) {
    case "local":
      return null;
    case "connected":
      return d.remote.via(hub);
    case "connecting":
      return d.remote.status.connecting(hub);
    case "unreachable":
      return d.remote.status.unreachable(hub);
    case "not_trusted":
      return d.remote.status.notTrusted(hub);
    case "other_lab":
      return d.remote.status.otherLab(hub);
    case "failed":
      return d.remote.status.failed(hub);
    default:
      // A state this page does not know says nothing rather than guess.
      return null;
  }
}

const NOTHING: LinkView = { text: null, tone: null, connectOther: false, useThisComputer: false };

// No link (a browser, or no answer yet) shows nothing of the lab switch.
export function linkView(d: Dictionary, link: LabLink | null): LinkView {
  if (!link) return NOTHING;
  const text = linkStatusText(d, link);
  switch (link.state) {
    case "local":
      return { text: null, tone: null, connectOther: true, useThisComputer: false };
    case "connected":
      return { text, tone: "muted", connectOther: false, useThisComputer: true };
    default:
      return text === null ? NOTHING : { text, tone: "danger", connectOther: true, useThisComputer: true };
  }
}
