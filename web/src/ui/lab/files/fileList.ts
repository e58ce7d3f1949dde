// The Send Files dialog's list: what may be added, and the limits a share has.

export const MAX_FILES = 20;
export const MAX_TOTAL_BYTES = 209_715_200;

const MIB = 1_048_576;

// From 1 MiB up in MB with one decimal; below in whole KB rounded up, so 0 bytes is "0 KB".
export function formatSize(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.ceil(bytes / 1024)} KB`;
}

type Chosen = Pick<File, "name" | "size" | "lastModified">;

const sameFile = (a: Chosen, b: Chosen) => a.name === b.name && a.size === b.size && a.lastModified === b.lastModified;

// Appends the added files in order, skipping any already in the list.
export function addFiles<T extends Chosen>(list: readonly T[], added: Iterable<T>): T[] {
  const next = [...list];
  for (const f of added) if (!next.some((x) => sameFile(x, f))) next.push(f);
  return next;
}

export function totalSize(list: readonly Chosen[]): number {
  return list.reduce((n, f) => n + f.size, 0);
}

// The first limit the list breaks: the count before the size.
export function limitProblem(list: readonly Chosen[]): "tooMany" | "tooLarge" | null {
  if (list.length > MAX_FILES) return "tooMany";
  if (totalSize(list) > MAX_TOTAL_BYTES) return "tooLarge";
  return null;
}
