import type { Language } from "../../i18n/dictionary";
import type { Shot } from "./guide";

// The help pictures, made by `npm run shots` and kept in the source tree. An
// eager glob with ?url turns them into plain asset addresses, so that they add
// files to the build but no script chunk.
const FILES = import.meta.glob("../../../shots/*/*.webp", { eager: true, query: "?url", import: "default" }) as Record<string, string>;

export type PictureFiles = Record<string, string>;

// The picture of a shot in the language asked for, else the English one, else none.
export function pictureFor(lang: Language, shot: Shot, files: PictureFiles = FILES): string | null {
  const find = (l: string) => {
    const suffix = `/shots/${l}/${shot}.webp`;
    const key = Object.keys(files).find((k) => k.endsWith(suffix));
    return key ? files[key] : null;
  };
  return find(lang) ?? find("en");
}
