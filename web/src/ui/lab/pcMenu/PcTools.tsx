import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { DeviceView, PairingView } from "../../../client/protocol";
import { dict } from "../../../i18n/language";
import { useClient } from "../../hooks";
import { useNotify } from "../../notifications";
import { GetInfo } from "./GetInfo";
import { RenameDialog } from "./RenameDialog";
import { RemovePcsDialog, removalNotice, unpairEach } from "./RemovePcsDialog";
import { AddPcsDialog, AddPcsEntry } from "../addPcs/AddPcsDialog";

interface Options {
  devices: DeviceView[];
  admin: boolean;
  pairing: PairingView | null;
  collapsed: boolean;
  clearSelection: () => void;
  // Opens the set-up guide at its Add PCs step.
  onGuide: () => void;
}

export interface PcTools {
  openInfo: (id: string) => void;
  openRename: (id: string) => void;
  openRemove: (ids: string[]) => void;
  // The sidebar's Add PCs entry, for admins only.
  addPcsEntry: ReactNode;
  // The dialogs, drawn by the lab screen.
  dialogs: ReactNode;
}

// Get Info, Rename, the removal confirmation and Add PCs, opened from the PC menu, the bar and the sidebar.
export function usePcTools({ devices, admin, pairing, collapsed, clearSelection, onGuide }: Options): PcTools {
  const client = useClient();
  const notify = useNotify();
  const [infoId, setInfoId] = useState<string | null>(null);
  const [renameId, setRenameId] = useState<string | null>(null);
  const [removeIds, setRemoveIds] = useState<string[] | null>(null);
  const [addPcs, setAddPcs] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const info = infoId ? devices.find((x) => x.id === infoId) ?? null : null;
  const rename = renameId ? devices.find((x) => x.id === renameId) ?? null : null;
  // A PC that leaves the list takes its dialogs with it.
  useEffect(() => {
    if (infoId && !info) setInfoId(null);
    if (renameId && !rename) setRenameId(null);
  }, [infoId, info, renameId, rename]);

  const openInfo = useCallback((id: string) => setInfoId(id), []);
  const openRename = useCallback((id: string) => setRenameId(id), []);
  const openRemove = useCallback((ids: string[]) => {
    if (ids.length > 0) setRemoveIds(ids);
  }, []);

  const remove = async (ids: string[]) => {
    setRemoveIds(null);
    const result = await unpairEach((id) => client.unpair(id), ids);
    if (alive.current) {
      clearSelection();
      setInfoId(null);
    }
    notify(removalNotice(dict(), result));
  };

  const addPcsEntry = admin ? (
    <AddPcsEntry waiting={pairing?.waiting.length ?? 0} collapsed={collapsed} onOpen={() => setAddPcs(true)} />
  ) : null;

  const dialogs = (
    <>
      <GetInfo device={info} admin={admin} onClose={() => setInfoId(null)} onRename={openRename} onRemove={(id) => openRemove([id])} />
      {admin ? (
        <>
          <RenameDialog device={rename} devices={devices} onClose={() => setRenameId(null)} />
          <RemovePcsDialog ids={removeIds} onCancel={() => setRemoveIds(null)} onConfirm={(ids) => void remove(ids)} />
          <AddPcsDialog open={addPcs} onOpenChange={setAddPcs} pairing={pairing} onGuide={() => { setAddPcs(false); onGuide(); }} />
        </>
      ) : null}
    </>
  );

  return { openInfo, openRename, openRemove, addPcsEntry, dialogs };
}
