// Build settings of the page, defined once and given to it through `define`
// (vite.config.ts).

// Fixed, so that two builds of the same sources give the same files.
export const BUILD_TIME = "2026-11-07T15:19:03.342Z";

export const DEFAULT_MAKER_URL = "https://talvek-kiv.org";

// The maker's web address, a build setting (KIV_MAKER_URL, passed by CMake);
// anything but an absolute https address fails the build.
export function makerUrl(value: string | undefined = process.env.KIV_MAKER_URL): string {
  const text = value === undefined || value === "" ? DEFAULT_MAKER_URL : value;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`KIV_MAKER_URL is not an absolute address: ${JSON.stringify(text)}`);
  }
  if (url.protocol !== "https:" || !url.hostname) {
    throw new Error(`KIV_MAKER_URL must be an https address: ${JSON.stringify(text)}`);
  }
  return text;
}
