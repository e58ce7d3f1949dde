import { en } from "./en";

// One shape for both languages: the Khmer dictionary must match it key for key.
export type Dictionary = typeof en;
export type Language = "km" | "en";
