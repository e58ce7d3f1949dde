import { AlertDialog } from "radix-ui";
import type { Dictionary } from "../../../i18n/dictionary";
import type { Notice } from "../../notifications";
import { useDict } from "../../hooks";
import "../../../styles/pcs.css";

export interface Removal { total: number; ok: number; failures: string[] }

// One unpair at a time, each awaited; a refusal is counted and the rest are still tried.
export async function unpairEach(unpair: (id: string) => Promise<void>, ids: string[]): Promise<Removal> {
  const failures: string[] = [];
  let ok = 0;
  for (const id of ids) {
    try {
      await unpair(id);
      ok += 1;
    } catch (failure) {
      failures.push(failure instanceof Error ? failure.message : String(failure));
    }
  }
  return { total: ids.length, ok, failures };
}

export function removalNotice(d: Dictionary, r: Removal): Notice {
  if (r.failures.length === 0) return { tone: "success", title: d.lab.removed(r.ok) };
  return { tone: "danger", title: d.lab.partlyRemoved(r.ok, r.total), description: r.failures[0] };
}

interface Props {
  ids: string[] | null;
  onCancel: () => void;
  onConfirm: (ids: string[]) => void;
}

export function RemovePcsDialog({ ids, onCancel, onConfirm }: Props) {
  const d = useDict();
  const n = ids?.length ?? 0;
  return (
    <AlertDialog.Root open={!!ids} onOpenChange={(o) => { if (!o) onCancel(); }}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="pc-overlay over" />
        {ids ? (
          <AlertDialog.Content className="pc-dialog over remove-dialog">
            <AlertDialog.Title asChild><h2>{d.removePcs.title(n)}</h2></AlertDialog.Title>
            <AlertDialog.Description>{d.removePcs.body(n)}</AlertDialog.Description>
            <div className="pc-footer">
              <AlertDialog.Cancel asChild>
                <button type="button">{d.common.cancel}</button>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <button type="button" className="pc-danger" onClick={() => onConfirm(ids)}>{d.removePcs.cta(n)}</button>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        ) : null}
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
