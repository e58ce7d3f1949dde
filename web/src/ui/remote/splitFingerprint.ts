// A fingerprint on two lines of groups, the first line holding the larger half.
export function splitFingerprint(text: string): string[] {
  const pieces = text.split(/\s+/u).filter((p) => p !== "");
  if (pieces.length < 2) return [text];
  const first = Math.ceil(pieces.length / 2);
  return [pieces.slice(0, first).join(" "), pieces.slice(first).join(" ")];
}
