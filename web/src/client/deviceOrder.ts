import type { DeviceView } from "./protocol";

export function pcName(d: DeviceView): string {
  return d.name || d.hostname;
}

export function shownName(d: DeviceView): string {
  return d.name || d.user || d.hostname;
}

// Named PCs first, then by name with digit runs compared by value ("PC 2" before "PC 10").
export function makeDeviceCompare(locale: string): (a: DeviceView, b: DeviceView) => number {
  const collator = new Intl.Collator(locale, { numeric: true, sensitivity: "base" });
  return (a, b) => {
    const named = Number(!a.name) - Number(!b.name);
    if (named !== 0) return named;
    return collator.compare(pcName(a), pcName(b)) || collator.compare(a.id, b.id);
  };
}
