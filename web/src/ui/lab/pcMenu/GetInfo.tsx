import { useEffect, useState } from "react";
import { Dialog } from "radix-ui";
import type { DeviceView } from "../../../client/protocol";
import { useDict } from "../../hooks";
import { infoView } from "./infoRows";
import { shownName } from "../labModel";
import "../../../styles/pcs.css";

const CLOCK_MS = 15_000;

interface Props {
  device: DeviceView | null;
  admin: boolean;
  onClose: () => void;
  onRename: (id: string) => void;
  onRemove: (id: string) => void;
}

function useTicking(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

// One PC's details; the parent passes the PC's latest view, or null to close.
export function GetInfo({ device, admin, onClose, onRename, onRemove }: Props) {
  const d = useDict();
  const now = useTicking(!!device);
  const view = device ? infoView(d, device, now) : null;
  const dot = !device ? "" : device.presence === "missing" ? "missing"
    : device.presence !== "online" ? "offline" : device.locked ? "locked" : "online";

  return (
    <Dialog.Root open={!!device} onOpenChange={(o) => { if (!o) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay" />
        <Dialog.Content className="pc-dialog info-dialog" aria-describedby={undefined}>
          {device && view ? (
            <>
              <Dialog.Title asChild>
                <h2>
                  <span className={`dot ${dot}`} aria-hidden="true" />
                  <span className="ellipsis" title={shownName(device)}>{shownName(device)}</span>
                </h2>
              </Dialog.Title>
              <dl className="info-rows">
                {view.rows.map((r) => (
                  <div key={r.label} className="info-row" style={{ display: "contents" }}>
                    <dt>{r.label}</dt>
                    <dd>{r.value}</dd>
                  </div>
                ))}
              </dl>
              {view.studentAppNote ? <p className="info-note">{d.info.studentAppNote}</p> : null}
              {view.adminWarning ? <p className="info-note warning" role="note">{d.info.accountAdminNote}</p> : null}
              <div className="pc-footer">
                {admin ? (
                  <>
                    <button type="button" className="pc-danger-outline spacer" onClick={() => onRemove(device.id)}>
                      {d.info.removeFromLab}
                    </button>
                    <button type="button" onClick={() => onRename(device.id)}>{d.info.rename}</button>
                  </>
                ) : null}
                <Dialog.Close asChild>
                  <button type="button" className="primary">{d.common.done}</button>
                </Dialog.Close>
              </div>
            </>
          ) : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
