// Copies a text to the clipboard. The desktop app's webview may lack the
// asynchronous clipboard, so without it the text goes through a selected,
// hidden text area and execCommand("copy"), still inside the click that asked.
export function copyText(text: string): Promise<boolean> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.writeText === "function") {
    let pending: Promise<void>;
    try {
      pending = clipboard.writeText(text);
    } catch {
      return Promise.resolve(copyThroughSelection(text));
    }
    return pending.then(() => true, () => copyThroughSelection(text));
  }
  return Promise.resolve(copyThroughSelection(text));
}

function copyThroughSelection(text: string): boolean {
  if (typeof document === "undefined" || typeof document.execCommand !== "function") return false;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  // Inside an open dialog, so that its focus trap does not pull focus (and the selection) away.
  const host = before?.closest("[role='dialog'], [role='alertdialog']") ?? document.body;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.setAttribute("aria-hidden", "true");
  area.tabIndex = -1;
  area.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none;";
  host.appendChild(area);
  try {
    area.focus();
    area.select();
    area.setSelectionRange(0, text.length);
    return document.execCommand("copy") === true;
  } catch {
    return false;
  } finally {
    area.remove();
    before?.focus();
  }
}
