import type { DeviceView, Hardware } from "../../../client/protocol";
import { pcName } from "../../../client/deviceOrder";
import type { Dictionary } from "../../../i18n/dictionary";
import { timeAgo } from "../../timeAgo";

export const DASH = "—";

export interface InfoRow { label: string; value: string }

export interface InfoView {
  rows: InfoRow[];
  // Lock, messages and websites cannot reach the student.
  studentAppNote: boolean;
  // The student could turn the agent off.
  adminWarning: boolean;
}

const gb = (mb: number) => `${(mb / 1024).toFixed(1)} GB`;

function hardwareText(hw: Hardware | null): string {
  return hw ? [hw.maker, hw.model].filter((x) => !!x).join(" ") : "";
}

// Everything the hub knows of one PC, as the Get Info dialog lists it.
export function infoView(d: Dictionary, x: DeviceView, now: number): InfoView {
  const online = x.presence === "online";
  const i = d.info;
  const rows: InfoRow[] = [];
  const row = (label: string, value: string) => rows.push({ label, value });

  row(i.pcName, pcName(x));
  if (x.name) row(i.computerName, x.hostname);
  row(i.student, x.user || i.nobody);
  row(
    i.status,
    x.presence === "missing" ? i.missing
      : online ? (x.locked ? i.locked : i.online)
      : i.offlineSince(timeAgo(d, x.last_seen, now).toLowerCase()),
  );
  row(i.app, online ? x.app || i.none : DASH);
  row(i.internet, online ? (x.internet_off ? i.internetOff : i.internetOn) : DASH);
  if (x.blocked.length > 0) row(i.blocked, x.blocked.join(", "));
  if (online && x.user_admin) row(i.account, i.accountAdmin);
  row(i.memory, online && x.mem_total_mb > 0 ? i.memoryUsed(gb(x.mem_used_mb), gb(x.mem_total_mb)) : DASH);
  const cpu = x.cpu_percent;
  row(i.cpu, online && typeof cpu === "number" && Number.isFinite(cpu) ? i.busy(Math.round(cpu)) : DASH);
  row(i.system, x.os);
  row(i.hardware, hardwareText(x.hardware) || i.unknown);
  row(i.serial, x.hardware?.serial || DASH);
  row(i.agent, i.agentVersion(x.agent_version));
  row(i.studentApp, !online || !x.user ? DASH : x.student_app ? i.studentAppRunning : i.studentAppMissing);
  row(i.deviceId, x.id);

  return {
    rows,
    studentAppNote: online && !!x.user && !x.student_app,
    adminWarning: online && x.user_admin,
  };
}
