import type { DeviceView, UsageView } from "../../client/protocol";
import type { Dictionary, Language } from "../../i18n/dictionary";
import { formatDateTime } from "../../i18n/dates";
import { translateHubText } from "../../i18n/translate";
import { compareVersions } from "../compareVersions";

// Update packages are sized in decimal megabytes, one decimal: 12,345,678 bytes read "12.3 MB".
export function offerSize(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

// The online PCs and those of them whose agent is older than the offered version.
export function olderPcs(devices: DeviceView[], version: string): { online: number; older: number } {
  const online = devices.filter((x) => x.presence === "online");
  const older = online.filter((x) => compareVersions(version, x.agent_version ?? "") > 0);
  return { online: online.length, older: older.length };
}

// The Last report line, and whether the "Not done" chip stands before the button.
export function lastReport(d: Dictionary, lang: Language, usage: UsageView): { text: string; notDone: boolean } {
  if (!usage.sends) return { text: d.settings.usage.noSending, notDone: false };
  if (!usage.on) return { text: d.settings.usage.off, notDone: false };
  if (usage.last_error) return { text: translateHubText(d, usage.last_error), notDone: true };
  if (usage.last_sent !== null && usage.last_sent !== undefined) {
    return { text: d.settings.usage.sent(formatDateTime(lang, usage.last_sent)), notDone: false };
  }
  return { text: d.settings.usage.notYet, notDone: false };
}

// Save is offered only for a trimmed name that is not empty and not the current one.
export function canSaveLabName(input: string, name: string, saving: boolean): boolean {
  const trimmed = input.trim();
  return !saving && trimmed !== "" && trimmed !== name;
}
