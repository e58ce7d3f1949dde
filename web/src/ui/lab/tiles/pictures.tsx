import type { AppKind } from "../labModel";

// Drawn stand-ins for a PC without a thumbnail, by the kind of its open app.
export function KindPicture({ kind }: { kind: AppKind }) {
  switch (kind) {
    case "typing":
      return (
        <svg viewBox="0 0 160 100" aria-hidden="true" className="kind">
          <rect x="20" y="50" width="120" height="36" rx="6" className="stroke" />
          {[0, 1, 2, 3, 4, 5, 6, 7].map((i) => <rect key={i} x={28 + i * 13.5} y="58" width="9" height="8" rx="2" className="fill" />)}
          <rect x="44" y="72" width="72" height="7" rx="2" className="fill" />
        </svg>
      );
    case "video":
      return (
        <svg viewBox="0 0 160 100" aria-hidden="true" className="kind">
          <rect x="30" y="18" width="100" height="64" rx="8" className="stroke" />
          <path d="M72 36 L96 50 L72 64 Z" className="fill" />
        </svg>
      );
    case "document":
      return (
        <svg viewBox="0 0 160 100" aria-hidden="true" className="kind">
          <rect x="52" y="12" width="56" height="76" rx="4" className="stroke" />
          {[0, 1, 2, 3, 4].map((i) => <rect key={i} x="60" y={24 + i * 11} width={i === 4 ? 24 : 40} height="4" rx="2" className="fill" />)}
        </svg>
      );
    case "web":
      return (
        <svg viewBox="0 0 160 100" aria-hidden="true" className="kind">
          <rect x="24" y="14" width="112" height="72" rx="6" className="stroke" />
          <line x1="24" y1="28" x2="136" y2="28" className="stroke" />
          <circle cx="80" cy="57" r="16" className="stroke" />
          <path d="M64 57h32M80 41c-8 10-8 22 0 32M80 41c8 10 8 22 0 32" className="stroke" />
        </svg>
      );
    default:
      return (
        <svg viewBox="0 0 160 100" aria-hidden="true" className="kind">
          <rect x="36" y="16" width="88" height="56" rx="6" className="stroke" />
          <path d="M68 86h24M80 72v14" className="stroke" />
        </svg>
      );
  }
}

const GLYPH: Record<AppKind, string> = { typing: "⌨", video: "▶", document: "▤", web: "◍", other: "▢" };

export function AppIcon({ kind }: { kind: AppKind }) {
  return <span className={`app-icon ${kind}`} aria-hidden="true">{GLYPH[kind]}</span>;
}
