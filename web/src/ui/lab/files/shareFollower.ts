import type { ShareView } from "../../../client/protocol";
import type { Dictionary } from "../../../i18n/dictionary";
import type { NoticeSink } from "../../notifications";
import { summarizeShare } from "./shareSummary";

export const SHARE_RESULT_MS = 8_000;

// Follows the shares this window sent: a spinner while the PCs fetch the
// files, replaced by the outcome once the hub says the share is done.
export class ShareFollower {
  // Share id to the notification that follows it.
  private readonly following = new Map<string, number>();

  constructor(private readonly sink: NoticeSink) {}

  // Called once a share's upload has finished; `targetLabel` is the label the
  // files were sent to. The share may already be done.
  follow(d: Dictionary, shareId: string, fileCount: number, targetLabel: string, shares: Record<string, ShareView>): void {
    const id = this.sink.show({
      tone: "info",
      title: d.files.sending(fileCount, targetLabel.toLowerCase()),
      spinner: true,
      durationMs: Infinity,
    });
    this.following.set(shareId, id);
    this.check(d, shares);
  }

  // The screen that followed the shares is gone (signed out): a spinner
  // without a time limit must not stay behind.
  forget(): void {
    for (const id of this.following.values()) this.sink.dismiss(id);
    this.following.clear();
  }

  // Called on every change of the client's shares.
  check(d: Dictionary, shares: Record<string, ShareView>): void {
    for (const [shareId, id] of this.following) {
      const share = shares[shareId];
      if (!share?.done) continue;
      this.following.delete(shareId);
      this.sink.replace(id, { ...summarizeShare(d, share), durationMs: SHARE_RESULT_MS });
    }
  }
}
