import { useEffect, useId, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import type { DeviceView } from "../../../client/protocol";
import { useClient, useDict } from "../../hooks";
import { useNotify } from "../../notifications";
import { suggestPcName } from "./pcNames";
import "../../../styles/pcs.css";

export const PC_NAME_MAX = 32;

interface Props {
  device: DeviceView | null;
  devices: DeviceView[];
  onClose: () => void;
}

// The parent passes the PC's latest view, or null to close.
export function RenameDialog({ device, devices, onClose }: Props) {
  return (
    <Dialog.Root open={!!device} onOpenChange={(o) => { if (!o) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay over" />
        {device ? <RenameForm key={device.id} device={device} devices={devices} onClose={onClose} /> : null}
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function RenameForm({ device, devices, onClose }: { device: DeviceView; devices: DeviceView[]; onClose: () => void }) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  // The starting text is fixed when the dialog opens, not as other PCs change.
  const [text, setText] = useState(() => device.name || suggestPcName(devices));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const open = useRef(true);
  useEffect(() => () => {
    open.current = false;
  }, []);
  const errorId = useId();

  const save = () => {
    const name = text.trim();
    if (name === (device.name ?? "")) {
      onClose();
      return;
    }
    setBusy(true);
    setError(null);
    const hostname = device.hostname;
    client.renamePc(device.id, name).then(
      () => {
        // An answer after the dialog closed changes nothing on screen.
        if (!open.current) return;
        notify({ tone: "success", title: name ? d.rename.named(name) : d.rename.cleared(hostname) });
        onClose();
      },
      (failure: unknown) => {
        if (!open.current) return;
        setBusy(false);
        setError(failure instanceof Error ? failure.message : String(failure));
      },
    );
  };

  return (
    <Dialog.Content className="pc-dialog over rename-dialog">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy) save();
        }}
      >
        <Dialog.Title asChild><h2>{d.rename.title}</h2></Dialog.Title>
        <Dialog.Description className="muted ellipsis" title={device.hostname}>{d.rename.computer(device.hostname)}</Dialog.Description>
        <label className="field">
          <span>{d.common.name}</span>
          <input
            autoFocus
            maxLength={PC_NAME_MAX}
            placeholder={device.hostname}
            value={text}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? errorId : undefined}
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => {
              setText(e.target.value);
              setError(null);
            }}
          />
        </label>
        {error ? <p className="field-error" id={errorId} role="alert">{error}</p> : null}
        <p className="field-hint">{d.rename.hint}</p>
        <div className="pc-footer">
          <Dialog.Close asChild>
            <button type="button">{d.common.cancel}</button>
          </Dialog.Close>
          <button type="submit" className="primary" disabled={busy}>{d.rename.save}</button>
        </div>
      </form>
    </Dialog.Content>
  );
}
