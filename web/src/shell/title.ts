import { shell } from "./bridge";

export const PRODUCT = "Talvek Kiv";

export function pageTitle(signedIn: boolean, name: string): string {
  return signedIn && name ? `${name} – ${PRODUCT}` : PRODUCT;
}

let last = "";
export function showTitle(text: string): void {
  document.title = text;
  if (text !== last) {
    last = text;
    shell()?.setTitle(text);
  }
}
