import { useEffect, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { commandErrorText, invoke } from "../../shell/bridge";
import { useDict } from "../hooks";
import "../../styles/remote.css";

interface Props {
  open: boolean;
  onClose: () => void;
}

// Switches back to this computer's own lab: the application forgets the other
// lab's address and restarts.
export function UseThisComputerDialog({ open, onClose }: Props) {
  const d = useDict();
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const round = useRef(0);
  useEffect(() => () => void round.current++, []);

  const close = () => {
    round.current++;
    setError(null);
    setBusy(false);
    onClose();
  };

  const restart = () => {
    if (busy) return;
    const mine = ++round.current;
    setBusy(true);
    setError(null);
    // Success never answers: the application restarts with its own lab.
    invoke("use_this_computer").catch((failure: unknown) => {
      if (round.current !== mine) return;
      setError(commandErrorText(d.remote.errors, failure));
      setBusy(false);
    });
  };

  return (
    <Dialog.Root open={open} onOpenChange={(o) => { if (!o) close(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay" />
        <Dialog.Content className="pc-dialog use-this-computer">
          <Dialog.Title asChild><h2>{d.remote.backTitle}</h2></Dialog.Title>
          <Dialog.Description>{d.remote.backBody}</Dialog.Description>
          {error ? <div className="banner banner-danger" role="alert">{error}</div> : null}
          <div className="pc-footer">
            <Dialog.Close asChild>
              <button type="button">{d.common.cancel}</button>
            </Dialog.Close>
            <button type="button" className="primary" disabled={busy} onClick={restart}>{d.remote.restart}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
