import { shell } from "./bridge";

// Keys the webview would act on itself (reload, print, dev tools, history…).
const SWALLOWED_KEYS = new Set(["F3", "F5", "F7", "F12", "BrowserBack", "BrowserForward", "BrowserRefresh"]);
const CTRL_LETTERS = new Set(["r", "p", "s", "u", "g", "j", "h", "o"]);
const CTRL_SHIFT_LETTERS = new Set(["i", "j", "c"]);

export function isSwallowedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): boolean {
  if (SWALLOWED_KEYS.has(e.key)) return true;
  const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
  if (e.ctrlKey && !e.altKey && e.shiftKey && CTRL_SHIFT_LETTERS.has(letter)) return true;
  if (e.ctrlKey && !e.altKey && !e.shiftKey && CTRL_LETTERS.has(letter)) return true;
  if (e.altKey && !e.ctrlKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) return true;
  return false;
}

function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : null;
  if (el?.closest("input, textarea, [contenteditable=''], [contenteditable='true']")) return true;
  const sel = window.getSelection?.();
  return !!sel && !sel.isCollapsed && sel.toString().length > 0;
}

function inDropZone(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("[data-drop-zone]");
}

// Only inside the desktop application: in a browser the page behaves like any page.
export function installDesktopGuards(): () => void {
  if (!shell()) return () => {};
  const onKey = (e: KeyboardEvent) => {
    if (isSwallowedKey(e)) e.preventDefault();
  };
  const onMenu = (e: MouseEvent) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  };
  const onMouse = (e: MouseEvent) => {
    if (e.button === 3 || e.button === 4) e.preventDefault();
  };
  const onDrag = (e: DragEvent) => {
    if (!inDropZone(e.target)) e.preventDefault();
  };
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("contextmenu", onMenu, true);
  window.addEventListener("mousedown", onMouse, true);
  window.addEventListener("mouseup", onMouse, true);
  window.addEventListener("auxclick", onMouse, true);
  window.addEventListener("dragover", onDrag);
  window.addEventListener("drop", onDrag);
  return () => {
    window.removeEventListener("keydown", onKey, true);
    window.removeEventListener("contextmenu", onMenu, true);
    window.removeEventListener("mousedown", onMouse, true);
    window.removeEventListener("mouseup", onMouse, true);
    window.removeEventListener("auxclick", onMouse, true);
    window.removeEventListener("dragover", onDrag);
    window.removeEventListener("drop", onDrag);
  };
}
