import { describe, expect, it } from "vitest";
import { en } from "../../i18n/en";
import { checkPin, initialOf, pinDialogError } from "./pinRules";

describe("checkPin", () => {
  const cases: Array<[string, string | null]> = [
    ["12345", "tooShort"],
    ["", "tooShort"],
    ["😀😀😀", "tooEasy"],
    ["😀😀x😀", null],
    ["😀😀", "tooShort"],
    ["a".repeat(64).replace(/a$/, "b"), null],
    ["x".repeat(65), "tooLong"],
    ["ab".repeat(33), "tooLong"],
    ["111111", "tooEasy"],
    ["aaaaaaaa", "tooEasy"],
    ["😀😀😀😀😀😀", "tooEasy"],
    ["123456", "tooEasy"],
    ["654321", "tooEasy"],
    ["000000", "tooEasy"],
    ["1234567", null],
    ["0000001", null],
    ["246813", null],
  ];
  it.each(cases)("%j gives %s", (pin, want) => expect(checkPin(pin)).toBe(want));

  it("the dialog asks the extra check first, then the PIN rule, then an exact match", () => {
    const name = (text: string) => () => (text.trim() === "" ? en.teachers.enterName : null);
    expect(pinDialogError(en, "1", "2", name("   "))).toBe("Enter their name.");
    expect(pinDialogError(en, "1", "2", name("Bo"))).toBe("Use at least 6 digits or letters.");
    expect(pinDialogError(en, "aaaaaa", "aaaaaa", undefined)).toBe("Too easy to guess.");
    expect(pinDialogError(en, "Secret1", "secret1", undefined)).toBe("PINs don't match.");
    expect(pinDialogError(en, "Secret1", "Secret1", undefined)).toBeNull();
    expect(pinDialogError(en, "y".repeat(65), "y".repeat(65), undefined)).toBe("Use at most 64 characters.");
  });

  it("the badge's initial is a whole code point", () => {
    expect([initialOf("ann"), initialOf("  bo"), initialOf(""), initialOf("😀x"), initialOf("<b>x")]).toEqual(["A", "B", "?", "😀", "<"]);
  });
});
