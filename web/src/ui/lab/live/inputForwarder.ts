// Take Control's input: pointer positions mapped onto the PC's picture, and a
// forwarder that batches mouse, wheel and key events for the hub.
import type { InputEvent } from "../../../client/protocol";

// The physical key codes the hub passes on to a PC, in the hub's order.
export const KEY_CODES: readonly string[] = [
  "Escape", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Digit0",
  "Minus", "Equal", "Backspace", "Tab", "KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO",
  "KeyP", "BracketLeft", "BracketRight", "Enter", "ControlLeft", "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH",
  "KeyJ", "KeyK", "KeyL", "Semicolon", "Quote", "Backquote", "ShiftLeft", "Backslash", "KeyZ", "KeyX", "KeyC",
  "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Period", "Slash", "ShiftRight", "NumpadMultiply", "AltLeft", "Space",
  "CapsLock", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "NumLock", "ScrollLock", "Numpad7",
  "Numpad8", "Numpad9", "NumpadSubtract", "Numpad4", "Numpad5", "Numpad6", "NumpadAdd", "Numpad1", "Numpad2",
  "Numpad3", "Numpad0", "NumpadDecimal", "IntlBackslash", "F11", "F12", "NumpadEnter", "ControlRight",
  "NumpadDivide", "PrintScreen", "AltRight", "Home", "ArrowUp", "PageUp", "ArrowLeft", "ArrowRight", "End",
  "ArrowDown", "PageDown", "Insert", "Delete", "MetaLeft", "MetaRight", "ContextMenu",
];
const KEYS = new Set(KEY_CODES);

// The hub refuses a whole message with a wheel value beyond this, and at most
// this many events in one message.
export const WHEEL_LIMIT = 2_400;
export const MESSAGE_MAX = 64;
export const FLUSH_AT = 32;
export const FLUSH_MS = 30;
const NOTCH = 120;

export type MouseButtonName = "left" | "middle" | "right";
const BUTTONS: Record<number, MouseButtonName> = { 0: "left", 1: "middle", 2: "right" };

// Buttons 0, 1 and 2 only.
export function buttonName(button: number): MouseButtonName | null {
  return BUTTONS[button] ?? null;
}

export const isApplePlatform = (): boolean =>
  typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || "");

// The code sent for a key event, or null when the PC would not understand it.
// Cmd on Apple keyboards is the PC's Ctrl.
export function keyCodeFor(code: string | undefined, apple: boolean): string | null {
  if (!code) return null;
  let c = code;
  if (apple && c === "MetaLeft") c = "ControlLeft";
  else if (apple && c === "MetaRight") c = "ControlRight";
  return KEYS.has(c) ? c : null;
}

export interface Size { width: number; height: number }

// A position inside the box where the picture is drawn centred and scaled to
// fit, as 0..10,000 across the picture; margins map to the nearest edge.
export function toPicturePoint(px: number, py: number, box: Size, picture: Size): { x: number; y: number } | null {
  if (!(box.width > 0 && box.height > 0 && picture.width > 0 && picture.height > 0)) return null;
  const s = Math.min(box.width / picture.width, box.height / picture.height);
  const drawnW = picture.width * s;
  const drawnH = picture.height * s;
  const left = (box.width - drawnW) / 2;
  const top = (box.height - drawnH) / 2;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return {
    x: Math.round(clamp((px - left) / drawnW) * 10_000),
    y: Math.round(clamp((py - top) / drawnH) * 10_000),
  };
}

const clampWheel = (v: number) => Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, v));

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// Queues one PC's input and sends it in messages the hub accepts. Moves
// coalesce; a key, a button or a full queue goes out at once, anything else
// within 30 ms. Releases of everything held go out when control ends.
export class InputForwarder {
  private queue: InputEvent[] = [];
  private timer: unknown = null;
  private readonly keys = new Set<string>();
  private readonly buttons = new Set<MouseButtonName>();
  private fractionX = 0;
  private fractionY = 0;

  constructor(private readonly send: (events: InputEvent[]) => void, private readonly timers: Timers = realTimers) {}

  move(x: number, y: number): void {
    this.push({ kind: "move", x, y });
  }

  button(button: MouseButtonName, down: boolean, at: { x: number; y: number } | null): void {
    if (at) this.push({ kind: "move", x: at.x, y: at.y });
    if (down) this.buttons.add(button);
    else this.buttons.delete(button);
    this.push({ kind: "button", button, down });
  }

  // A press of a held key is sent again as a press (key repeat).
  key(code: string, down: boolean): void {
    if (down) this.keys.add(code);
    else this.keys.delete(code);
    this.push({ kind: "key", code, down });
  }

  // deltaMode 1 counts lines; pixels and pages are divided by 100. Whole
  // notches beyond the hub's limit are dropped, not carried over.
  wheel(deltaX: number, deltaY: number, deltaMode: number): void {
    const divisor = deltaMode === 1 ? 3 : 100;
    if (Number.isFinite(deltaX)) this.fractionX += deltaX / divisor;
    if (Number.isFinite(deltaY)) this.fractionY += deltaY / divisor;
    const wholeX = Math.trunc(this.fractionX);
    const wholeY = Math.trunc(this.fractionY);
    this.fractionX -= wholeX;
    this.fractionY -= wholeY;
    if (wholeX === 0 && wholeY === 0) return;
    this.push({ kind: "wheel", dx: clampWheel(wholeX * NOTCH) || 0, dy: clampWheel(-wholeY * NOTCH) || 0 });
  }

  // Lets go of every held key and button on the PC, then sends at once.
  releaseAll(): void {
    for (const code of this.keys) this.queue.push({ kind: "key", code, down: false });
    for (const button of this.buttons) this.queue.push({ kind: "button", button, down: false });
    this.keys.clear();
    this.buttons.clear();
    this.flush();
  }

  flush(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    const events = this.queue;
    this.queue = [];
    for (let i = 0; i < events.length; i += MESSAGE_MAX) this.send(events.slice(i, i + MESSAGE_MAX));
  }

  private push(event: InputEvent): void {
    const last = this.queue[this.queue.length - 1];
    if (event.kind === "move" && last?.kind === "move") this.queue[this.queue.length - 1] = event;
    else this.queue.push(event);
    if (event.kind === "key" || event.kind === "button" || this.queue.length >= FLUSH_AT) {
      this.flush();
    } else if (this.timer === null) {
      this.timer = this.timers.set(() => {
        this.timer = null;
        this.flush();
      }, FLUSH_MS);
    }
  }
}
