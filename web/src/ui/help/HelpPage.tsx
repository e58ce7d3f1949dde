import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useDict, useLanguage } from "../hooks";
import { copyText } from "../copyText";
import {
  SMALL_SHOTS, firstWay, guideFor, type Guide, type GuideCommand, type GuidePicture, type GuideSection, type GuideStep,
  type GuideWay, type System,
} from "./guide";
import { Marked } from "./inlineMarks";
import { pictureFor } from "./pictures";
import { LockPreview } from "./LockScreenPicture";
import "../../styles/admin.css";
import "../../styles/help.css";

export type HelpTab = "setup" | "teach";
const TABS: HelpTab[] = ["setup", "teach"];
const SCROLL_DELAY_MS = 50;
const COPIED_MS = 1_500;

interface Props {
  tab: HelpTab;
  // The id of the element to bring to the top; changes with every request to go there.
  anchor: { id: string; n: number } | null;
  // Starts the tour; absent while the lab has no PCs.
  onTour?: () => void;
  onTab: (tab: HelpTab) => void;
}

// Every picture of the area has decoded (or failed to); then the layout no longer moves.
function decoded(root: ParentNode): Promise<void> {
  const waits = [...root.querySelectorAll("img")].map((img) =>
    typeof img.decode === "function" ? img.decode().catch(() => undefined) : Promise.resolve(),
  );
  return Promise.all(waits).then(() => undefined);
}

export function HelpPage({ tab, anchor, onTour, onTab }: Props) {
  const d = useDict();
  const lang = useLanguage();
  const guide = guideFor(lang);
  const root = useRef<HTMLDivElement>(null);

  // 50 ms after the tab or the anchor changes: the top, or the anchor once the pictures are drawn.
  useEffect(() => {
    let current = true;
    const t = setTimeout(() => {
      const page = root.current;
      if (!page) return;
      if (!anchor) {
        const scroller = page.closest("main");
        if (scroller) scroller.scrollTop = 0;
        return;
      }
      void decoded(page.closest("main") ?? page).then(() => {
        if (!current) return;
        document.getElementById(anchor.id)?.scrollIntoView({ block: "start" });
      });
    }, SCROLL_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(t);
    };
  }, [tab, anchor]);

  const tabKeys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    e.preventDefault();
    const next = TABS[(TABS.indexOf(tab) + (e.key === "ArrowRight" ? 1 : TABS.length - 1)) % TABS.length];
    onTab(next);
    document.getElementById(`help-tab-${next}`)?.focus();
  };

  return (
    <div className="page help-page" ref={root}>
      {onTour ? (
        <section className="tour-card">
          <div>
            <h2>{d.tour.helpTitle}</h2>
            <p className="muted">{d.tour.helpBody}</p>
          </div>
          <button type="button" className="primary" onClick={onTour}>{d.tour.start}</button>
        </section>
      ) : null}
      <div className="help-tabs" role="tablist" aria-label={guide.ui.setupTab} onKeyDown={tabKeys}>
        {TABS.map((t) => (
          <button
            key={t}
            id={`help-tab-${t}`}
            type="button"
            role="tab"
            aria-selected={tab === t}
            aria-controls={`help-panel-${t}`}
            tabIndex={tab === t ? 0 : -1}
            onClick={() => onTab(t)}
          >
            {t === "setup" ? guide.ui.setupTab : guide.ui.teachTab}
          </button>
        ))}
      </div>
      {guide.ui.notice ? <div className="banner banner-warning" role="note">{guide.ui.notice}</div> : null}
      <div id={`help-panel-${tab}`} role="tabpanel" aria-labelledby={`help-tab-${tab}`} className="guide">
        {tab === "setup" ? <SetupGuide guide={guide} /> : <TeachingGuide guide={guide} />}
      </div>
    </div>
  );
}

function Texts({ texts, muted }: { texts?: string[]; muted?: boolean }) {
  if (!texts?.length) return null;
  return <>{texts.map((t, i) => <p key={i} className={muted ? "muted" : undefined}><Marked text={t} /></p>)}</>;
}

function SetupGuide({ guide }: { guide: Guide }) {
  const s = guide.setup;
  return (
    <>
      <h1>{s.title}</h1>
      <p className="guide-intro"><Marked text={s.intro} /></p>
      <section className="guide-card">
        <h2>{s.needTitle}</h2>
        <ul className="checks">
          {s.need.map((n, i) => <li key={i}><span aria-hidden="true" className="check">✓</span><span><Marked text={n} /></span></li>)}
        </ul>
      </section>
      <ol className="guide-steps">
        {s.steps.map((step, i) => <Step key={step.id} step={step} n={i + 1} guide={guide} />)}
      </ol>
      <div className="banner banner-success guide-done">
        <strong>{s.doneTitle}</strong>
        <Texts texts={s.done} />
      </div>
    </>
  );
}

function Step({ step, n, guide }: { step: GuideStep; n: number; guide: Guide }) {
  return (
    <li id={step.id} className="guide-step">
      <h2><span className="step-badge" aria-hidden="true">{n}</span><Marked text={step.title} /></h2>
      <Texts texts={step.body} />
      {step.ways?.length ? <Ways ways={step.ways} guide={guide} /> : null}
      {step.commands?.length ? <Commands commands={step.commands} guide={guide} /> : null}
      <Texts texts={step.after} />
      <Pictures pictures={step.pictures} />
      {step.lockPreview ? <LockPreview {...guide.lockPreview} /> : null}
      {step.tip ? <div className="banner banner-info" role="note"><span><Marked text={step.tip} /></span></div> : null}
    </li>
  );
}

function Ways({ ways, guide }: { ways: GuideWay[]; guide: Guide }) {
  const [chosen, setChosen] = useState<System | null>(() => firstWay(ways, typeof navigator === "undefined" ? "" : navigator.userAgent));
  const way = ways.find((w) => w.system === chosen) ?? ways[0];
  const keys = (e: KeyboardEvent) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    e.preventDefault();
    const i = ways.indexOf(way);
    const next = ways[(i + (e.key === "ArrowRight" ? 1 : ways.length - 1)) % ways.length];
    setChosen(next.system);
    (e.currentTarget.querySelector(`[data-system="${next.system}"]`) as HTMLElement | null)?.focus();
  };
  return (
    <div className="ways">
      <div role="tablist" className="ways-tabs" onKeyDown={keys}>
        {ways.map((w) => (
          <button
            key={w.system}
            type="button"
            role="tab"
            data-system={w.system}
            aria-selected={w === way}
            tabIndex={w === way ? 0 : -1}
            onClick={() => setChosen(w.system)}
          >
            {w.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="way">
        <Texts texts={way.body} />
        {way.commands?.length ? <Commands commands={way.commands} guide={guide} /> : null}
        <Texts texts={way.after} muted />
      </div>
    </div>
  );
}

function Commands({ commands, guide }: { commands: GuideCommand[]; guide: Guide }) {
  return (
    <ol className="commands">
      {commands.map((c, i) => (
        <li key={i}>
          <p className="command-title"><Marked text={c.title} /></p>
          {c.body ? <p className="muted"><Marked text={c.body} /></p> : null}
          <CodeBlock command={c} guide={guide} />
        </li>
      ))}
    </ol>
  );
}

function CodeBlock({ command, guide }: { command: GuideCommand; guide: Guide }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = () => {
    // A clipboard failure shows nothing.
    void copyText(command.code).then((ok) => {
      if (ok) setCopied(true);
    });
  };
  return (
    <div className="code-block">
      <div className="code-head">
        <span lang="en">{command.shell}</span>
        <button type="button" className="code-copy" onClick={copy}>{copied ? guide.ui.copied : guide.ui.copy}</button>
      </div>
      <pre lang="en" translate="no"><code>{command.code}</code></pre>
    </div>
  );
}

function Pictures({ pictures }: { pictures?: GuidePicture[] }) {
  const lang = useLanguage();
  if (!pictures?.length) return null;
  return (
    <div className={`guide-pictures${pictures.length > 1 ? " pair" : ""}`}>
      {pictures.map((p) => {
        const src = pictureFor(lang, p.shot);
        return (
          <figure key={p.shot} className={`guide-figure${SMALL_SHOTS.has(p.shot) ? " small" : " wide"}`}>
            {src ? <img src={src} alt="" data-shot={p.shot} /> : <div className="picture-missing" />}
            <figcaption className="muted small"><Marked text={p.caption} /></figcaption>
          </figure>
        );
      })}
    </div>
  );
}

function Section({ section }: { section: GuideSection }) {
  return (
    <section id={section.id} className="guide-step">
      <h2><Marked text={section.title} /></h2>
      <Texts texts={section.body} />
      {section.list?.length ? <ol className="guide-list">{section.list.map((t, i) => <li key={i}><Marked text={t} /></li>)}</ol> : null}
      {section.table ? (
        <table className="guide-table">
          <thead>
            <tr><th scope="col">{section.table.head[0]}</th><th scope="col">{section.table.head[1]}</th></tr>
          </thead>
          <tbody>
            {section.table.rows.map(([a, b], i) => (
              <tr key={i}><td><Marked text={a} /></td><td className="muted"><Marked text={b} /></td></tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <Pictures pictures={section.pictures} />
      <Texts texts={section.after} muted />
    </section>
  );
}

function TeachingGuide({ guide }: { guide: Guide }) {
  const t = guide.teach;
  return (
    <>
      <h1>{t.title}</h1>
      <p className="guide-intro"><Marked text={t.intro} /></p>
      {t.sections.map((s) => <Section key={s.id} section={s} />)}
    </>
  );
}
