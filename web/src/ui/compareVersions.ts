// Orders agent versions as the hub does: epoch before the first ":", release
// after the last "-", and the upstream pieces split at ".", "_" and "+", each
// counting its leading digits. Negative, zero or positive as a is older,
// equal or newer. Takes any text without throwing.
function leadingInt(text: string): number {
  const m = /^\d+/.exec(text);
  return m ? Number(m[0]) : 0;
}

interface Parts { epoch: number; pieces: number[]; release: number }

function partsOf(version: string): Parts {
  const colon = version.indexOf(":");
  const epoch = colon >= 0 ? leadingInt(version.slice(0, colon)) : 0;
  const rest = colon >= 0 ? version.slice(colon + 1) : version;
  const dash = rest.lastIndexOf("-");
  const release = dash >= 0 ? leadingInt(rest.slice(dash + 1)) : 0;
  const upstream = dash >= 0 ? rest.slice(0, dash) : rest;
  return { epoch, pieces: upstream.split(/[._+]/).map(leadingInt), release };
}

export function compareVersions(a: string, b: string): number {
  const x = partsOf(a);
  const y = partsOf(b);
  if (x.epoch !== y.epoch) return Math.sign(x.epoch - y.epoch);
  const n = Math.max(x.pieces.length, y.pieces.length);
  for (let i = 0; i < n; i++) {
    const diff = (x.pieces[i] ?? 0) - (y.pieces[i] ?? 0);
    if (diff !== 0) return Math.sign(diff);
  }
  return Math.sign(x.release - y.release);
}
