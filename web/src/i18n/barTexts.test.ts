import { describe, expect, it } from "vitest";
import { en } from "./en";
import { km } from "./km";

// The bar's counted texts in both languages: English picks PC or PCs, Khmer
// puts the number before its counter and has no plural.
describe("the bar's counted texts", () => {
  const cases: Array<[string, (d: typeof en) => string, string, string]> = [
    ["all", (d) => d.result.all(1, d.result.verbs.lock), "1 PC locked", "កុំព្យូទ័រ 1 គ្រឿង បានចាក់សោ"],
    ["some", (d) => d.result.some(1, 3, d.result.verbs.restart), "1 of 3 PCs restarting", "1 ក្នុងចំណោម កុំព្យូទ័រ 3 គ្រឿង កំពុងចាប់ផ្ដើមឡើងវិញ"],
    ["reason", (d) => d.result.reason(2, "PC did not answer"), "2 PCs: PC did not answer", "កុំព្យូទ័រ 2 គ្រឿង៖ PC did not answer"],
    ["retryAll", (d) => d.result.retryAll(1), "Try Again (1 PC)", "ព្យាយាមម្ដងទៀត (កុំព្យូទ័រ 1 គ្រឿង)"],
    ["wakeSent", (d) => d.result.wakeSent(1), "Wake-up sent to 1 PC", "បានផ្ញើសញ្ញាបើកទៅកុំព្យូទ័រ 1 គ្រឿង"],
    ["power verb", (d) => `${d.power.shutdown.verb(1)}?`, "Shut Down 1 PC?", "បិទកុំព្យូទ័រ 1 គ្រឿង?"],
    ["counting", (d) => d.power.counting.log_out(2), "2 PCs log out in 30 seconds", "កុំព្យូទ័រ 2 គ្រឿង នឹងចាកចេញពីគណនីក្នុង 30 វិនាទីទៀត"],
    ["wake menu", (d) => d.bar.wakeSelected(3), "Turn On 3 PCs", "បើកកុំព្យូទ័រ 3 គ្រឿង"],
    ["removal", (d) => d.bar.removeFromLab(1), "Remove 1 PC from Lab…", "ដកកុំព្យូទ័រ 1 គ្រឿងចេញពីបន្ទប់…"],
    ["too many sites", (d) => d.sites.tooMany(50), "At most 50 websites.", "បិទគេហទំព័របានមិនលើសពី 50។"],
    ["bad sites", (d) => d.sites.invalid("localhost, x"), "Not website names: localhost, x", "មិនមែនជាឈ្មោះគេហទំព័រ៖ localhost, x"],
    ["presenter", (d) => d.presenting.other("<b>Bo</b>"), "<b>Bo</b> is presenting", "<b>Bo</b> កំពុងបង្ហាញ"],
    ["to", (d) => d.bar.to(d.lab.allOnline(2)), "To All 2 online", "សម្រាប់៖ អនឡាញទាំងអស់ 2 គ្រឿង"],
  ];
  it.each(cases)("%s", (_, text, english, khmer) => {
    expect(text(en)).toBe(english);
    expect(text(km)).toBe(khmer);
  });

  it("every result verb the hub can name exists in both languages", () => {
    const names = ["lock", "blank", "update", "unlock", "message", "open_url", "shutdown", "restart", "log_out",
      "lower_hand", "wake", "cancel_power", "internet_off", "internet_on", "block_sites", "allow_sites"];
    expect(Object.keys(en.result.verbs)).toEqual(names);
    expect(Object.keys(km.result.verbs)).toEqual(names);
  });
});
