import { describe, expect, it } from "vitest";
import { en } from "../../i18n/en";
import { km } from "../../i18n/km";
import type { CommandResult } from "../../client/protocol";
import { actionKey, classCountKey, summarizeCommandResult, type RunnableAction } from "./commandResult";

const result = (action: string, sent: number, ok: number, failed: Array<[string, string]> = []): CommandResult => ({
  request_id: "r", action, sent, ok, failed: failed.map(([device_id, error]) => ({ device_id, error })),
});

describe("summarizeCommandResult", () => {
  const cases: Array<[string, CommandResult, ReturnType<typeof summarizeCommandResult>]> = [
    ["two PCs did not answer", result("lock", 3, 1, [["a", "PC did not answer"], ["b", "PC did not answer"]]),
      { tone: "warning", title: "1 of 3 PCs locked", description: "2 PCs: PC did not answer" }],
    ["wake with nothing to wake", result("wake", 0, 0), { tone: "warning", title: "No PCs are off" }],
    ["nothing online", result("lock", 0, 0), { tone: "warning", title: "No PCs online" }],
    ["the whole command refused", result("open_url", 0, 0, [["*", "only http:// and https:// websites can be opened"]]),
      { tone: "danger", title: "Not sent", description: "Only http:// and https:// websites can be opened" }],
    ["a refusal wins over sent 0 and over successes", result("wake", 2, 2, [["*", "unknown PC"]]),
      { tone: "danger", title: "Not sent", description: "Unknown PC" }],
    ["all ok", result("unlock", 1, 1), { tone: "success", title: "1 PC unlocked" }],
    ["wake sent", result("wake", 2, 2), { tone: "success", title: "Wake-up sent to 2 PCs", description: "They show online once started." }],
    ["wake with a failure is grouped", result("wake", 2, 1, [["b", "network card address not known yet"]]),
      { tone: "warning", title: "1 of 2 PCs woken", description: "1 PC: Network card address not known yet" }],
    ["two reasons grouped in order of first appearance", result("message", 4, 1, [["a", "PC is offline"], ["b", "PC disconnected"], ["c", "PC is offline"]]),
      { tone: "warning", title: "1 of 4 PCs got the message", description: "2 PCs: PC is offline · 1 PC: PC disconnected" }],
    ["a power action where every PC failed", result("restart", 2, 0, [["a", "PC did not answer"], ["b", "PC did not answer"]]),
      { tone: "danger", title: "0 of 2 PCs restarting", description: "2 PCs: PC did not answer" }],
    ["an unknown action name", result("something_new", 1, 1), { tone: "success", title: "1 PC done" }],
  ];
  it.each(cases)("%s", (_, r, want) => expect(summarizeCommandResult(en, r)).toEqual(want));

  it("translates reasons before grouping them, in Khmer", () => {
    const s = summarizeCommandResult(km, result("lock", 3, 1, [["a", "PC did not answer"], ["b", "PC is offline"], ["c", "PC did not answer"]]));
    expect(s.tone).toBe("warning");
    expect(s.title).toBe("1 ក្នុងចំណោម កុំព្យូទ័រ 3 គ្រឿង បានចាក់សោ");
    expect(s.description).toBe("កុំព្យូទ័រ 2 គ្រឿង៖ កុំព្យូទ័រមិនឆ្លើយតប · កុំព្យូទ័រ 1 គ្រឿង៖ កុំព្យូទ័រក្រៅបណ្ដាញ");
  });
});

describe("action keys", () => {
  const cases: Array<[RunnableAction, string, string | null]> = [
    [{ kind: "lock", message: null, blank: false }, "lock", "locks"],
    [{ kind: "lock", message: "Eyes up", blank: false }, "lock", "locks"],
    [{ kind: "lock", message: null, blank: true }, "blank", "locks"],
    [{ kind: "unlock" }, "unlock", null],
    [{ kind: "message", text: "hi" }, "message", "messages"],
    [{ kind: "open_url", url: "https://a.b" }, "open_url", "websites"],
    [{ kind: "internet", on: false }, "internet_off", null],
    [{ kind: "internet", on: true }, "internet_on", null],
    [{ kind: "block_sites", sites: ["a.com"] }, "block_sites", null],
    [{ kind: "block_sites", sites: [] }, "allow_sites", null],
    [{ kind: "power", op: "restart" }, "power", null],
    [{ kind: "cancel_power" }, "cancel_power", null],
    [{ kind: "lower_hand" }, "lower_hand", null],
    ["wake", "wake", null],
  ];
  it.each(cases)("%j has key %s and class count %s", (action, key, count) => {
    expect(actionKey(action)).toBe(key);
    expect(classCountKey(action)).toBe(count);
  });

  it("every key has a busy text and every key but power a problem label", () => {
    for (const [action] of cases) {
      const key = actionKey(action);
      for (const d of [en, km]) {
        if (key !== "power") expect(d.progress[key], key).toBeTruthy();
        if (key !== "power" && key !== "lower_hand") expect(d.problem[key], key).toBeTruthy();
      }
    }
  });
});
