import { useEffect, useState } from "react";
import type { ClientState } from "../../client/hubClient";
import { formatDateTime } from "../../i18n/dates";
import { pollLabLink, shell, type LabLink } from "../../shell/bridge";
import { APP_VERSION } from "../../version";
import { copyText } from "../copyText";
import { useClient, useDict, useLanguage } from "../hooks";
import { Logo } from "../Logo";
import { useNotify } from "../notifications";
import { agentVersions, aboutText, BUILD_TIME, hubPlace, MAKER_URL } from "./aboutModel";
import "../../styles/admin.css";

function Row({ label, hint, children }: { label: string; hint?: string; children: React.ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <span>{label}</span>
        {hint ? <span className="muted small">{hint}</span> : null}
      </div>
      <div className="settings-row-value">{children}</div>
    </div>
  );
}

export function AboutPage({ state }: { state: ClientState }) {
  const d = useDict();
  const lang = useLanguage();
  const client = useClient();
  const notify = useNotify();
  const inApp = shell() !== null;
  const [link, setLink] = useState<LabLink | null>(null);
  // The sign-in screen's poller is gone by now; ask the app ourselves.
  useEffect(() => (inApp ? pollLabLink(setLink) : undefined), [inApp]);

  const place = hubPlace(link, inApp, client.url);
  const versions = agentVersions(state.devices);

  const copy = () => {
    const text = aboutText({
      version: APP_VERSION, buildTime: BUILD_TIME, inApp, userAgent: navigator.userAgent,
      hubVersion: state.hubVersion, place, labName: state.labName, versions,
    });
    void copyText(text).then((ok) =>
      notify(ok ? { tone: "success", title: d.about.copied } : { tone: "danger", title: d.about.notCopied }),
    );
  };

  return (
    <div className="page about-page">
      <div className="about-card">
        <Logo size={96} />
        <h1 lang="en">Talvek Kiv</h1>
        <p className="muted">{d.about.tagline}</p>
        <span className="tag">{d.about.version(APP_VERSION)}</span>
      </div>
      <section className="settings-group" aria-labelledby="about-versions">
        <h2 id="about-versions">{d.about.versions}</h2>
        <Row label={d.about.app} hint={d.about.appHint}><code>{APP_VERSION}</code></Row>
        <Row label={d.about.build}>{formatDateTime(lang, Date.parse(BUILD_TIME))}</Row>
        <Row label={d.about.hub} hint={place ? d.about.hubAt(place) : d.about.hubHere}>
          {state.hubVersion ? <code>{state.hubVersion}</code> : d.about.unknown}
        </Row>
        <Row label={d.about.studentPcs} hint={d.about.studentPcsHint}>
          {versions.length === 0 ? (
            d.about.noPcs
          ) : (
            <ul className="plain-list">
              {versions.map((v) => <li key={v.version}>{d.about.pcVersion(v.version, v.count)}</li>)}
            </ul>
          )}
        </Row>
        <Row label={d.about.copyLabel} hint={d.about.copyHint}>
          <button type="button" onClick={copy}>{d.about.copy}</button>
        </Row>
      </section>
      <section className="settings-group" aria-labelledby="about-maker">
        <h2 id="about-maker">{d.about.maker}</h2>
        <p>{d.about.makerBody}</p>
        <p className="muted">{d.about.offline}</p>
        <Row label={d.about.website}>
          {inApp ? (
            <span className="selectable">{MAKER_URL}</span>
          ) : (
            <a href={MAKER_URL} target="_blank" rel="noopener noreferrer">{MAKER_URL}</a>
          )}
        </Row>
      </section>
    </div>
  );
}
