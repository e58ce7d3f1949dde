// The lab screen's send operation for the Send Files dialog, and the
// notifications that follow each share it sent.
import { useCallback, useEffect, useMemo, useRef } from "react";
import type { ShareView } from "../../../client/protocol";
import { dict } from "../../../i18n/language";
import { useClient, useDict } from "../../hooks";
import { useNoticeSink } from "../../notifications";
import { countForClass } from "../classes/lessons";
import { ShareFollower } from "./shareFollower";

export type SendOperation = (files: File[], onProgress: (fraction: number) => void) => Promise<void>;

// The hub's own words for a share without a PC to go to.
export const NO_PC_ONLINE = "No PC is online to receive the files.";

export interface SendTargets {
  // The selected online PCs, or [] for every online PC.
  targets: string[];
  // Whether PCs are selected; then an empty list must not mean every online PC.
  chosen: boolean;
  label: string;
}

export function useSendFiles(shares: Record<string, ShareView>, to: SendTargets): SendOperation {
  const client = useClient();
  const sink = useNoticeSink();
  const d = useDict();
  const follower = useMemo(() => new ShareFollower(sink), [sink]);
  useEffect(() => {
    follower.check(d, shares);
  }, [follower, d, shares]);
  useEffect(() => () => follower.forget(), [follower]);

  const latest = useRef(to);
  latest.current = to;
  return useCallback<SendOperation>(async (files, onProgress) => {
    // Taken when Send is pressed: the selection may change during the upload.
    const { targets, chosen, label } = latest.current;
    if (chosen && targets.length === 0) throw new Error(NO_PC_ONLINE);
    const shareId = await client.sendFiles(targets, files, onProgress);
    countForClass("files");
    follower.follow(dict(), shareId, files.length, label, client.getState().shares);
  }, [client, follower]);
}
