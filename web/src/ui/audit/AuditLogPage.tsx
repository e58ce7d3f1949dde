import { useEffect, useRef, useState } from "react";
import type { ClientState } from "../../client/hubClient";
import type { AuditEntry, AuditFilter } from "../../client/protocol";
import { formatDateTime } from "../../i18n/dates";
import { localeOf } from "../../i18n/language";
import { translateHubText } from "../../i18n/translate";
import { useClient, useDict, useLanguage } from "../hooks";
import {
  actionChoices, actionLabel, collectAudit, exportAuditCsv, pageCount, pageList, resultCell, PAGE_SIZE,
} from "./auditModel";
import "../../styles/admin.css";

const errorText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

function filterOf(who: string, action: string): AuditFilter {
  const f: AuditFilter = {};
  if (who) f.who = who;
  if (action) f.action = action;
  return f;
}

// The audit trail for admins: fifty lines a page, filters and the CSV export.
// Every opening starts afresh; nothing is kept after leaving the page.
export function AuditLogPage({ state }: { state: ClientState }) {
  const d = useDict();
  const lang = useLanguage();
  const client = useClient();
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [error, setError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [who, setWho] = useState("");
  const [action, setAction] = useState("");
  const [reloads, setReloads] = useState(0);
  const open = state.connection === "open";
  // After the connection comes back the hub answers only once this console
  // has signed in again, which gives a new user: load then, not at the open.
  const [signedIn, setSignedIn] = useState(true);
  const userSeen = useRef(state.user);
  useEffect(() => {
    if (!open) setSignedIn(false);
  }, [open]);
  useEffect(() => {
    if (state.user !== userSeen.current) {
      userSeen.current = state.user;
      setSignedIn(true);
    }
  }, [state.user]);
  const ready = open && signedIn;

  useEffect(() => {
    if (!ready) return;
    let current = true;
    client.audit(PAGE_SIZE, (page - 1) * PAGE_SIZE, filterOf(who, action)).then(
      (answer) => {
        if (!current) return;
        setEntries(answer.entries);
        setTotal(answer.total);
        setError(null);
        // Beyond the last page: go to the last one, which loads once more.
        const last = pageCount(answer.total);
        if (page > last) setPage(last);
      },
      (failure: unknown) => {
        if (current) setError(errorText(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [client, ready, page, who, action, reloads]);

  const exportCsv = async () => {
    setExporting(true);
    try {
      const all = await collectAudit((limit, offset, filter) => client.audit(limit, offset, filter), filterOf(who, action));
      exportAuditCsv(all);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setExporting(false);
    }
  };

  const pages = pageCount(total);
  const filtered = who !== "" || action !== "";
  const from = (page - 1) * PAGE_SIZE + 1;
  const to = Math.min(page * PAGE_SIZE, total);

  return (
    <div className="page audit-page">
      <div className="page-head">
        <div>
          <h1>{d.audit.title}</h1>
          <p className="muted">{d.audit.intro}</p>
        </div>
        <div className="page-tools">
          <button type="button" disabled={!ready} onClick={() => setReloads((n) => n + 1)}>{d.audit.refresh}</button>
          <button type="button" className="primary" disabled={!ready || exporting || total === 0} onClick={() => void exportCsv()}>
            {exporting ? d.audit.exporting : d.audit.export}
          </button>
        </div>
      </div>
      <div className="audit-filters">
        <label className="field">
          <span>{d.audit.who}</span>
          <select
            value={who}
            onChange={(e) => {
              setWho(e.target.value);
              setPage(1);
            }}
          >
            <option value="">{d.audit.everyone}</option>
            {state.users.map((u) => <option key={`${u.role}:${u.name}`} value={u.name}>{u.name}</option>)}
          </select>
        </label>
        <label className="field">
          <span>{d.audit.action}</span>
          <select
            value={action}
            onChange={(e) => {
              setAction(e.target.value);
              setPage(1);
            }}
          >
            <option value="">{d.audit.allActions}</option>
            {actionChoices(d, localeOf(lang)).map((c) => <option key={c.action} value={c.action}>{c.label}</option>)}
          </select>
        </label>
      </div>
      {error ? <div className="banner banner-danger" role="alert">{error}</div> : null}
      <div className="table-wrap">
        <table className="audit-table">
          <thead>
            <tr>
              <th scope="col">{d.audit.time}</th>
              <th scope="col">{d.audit.who}</th>
              <th scope="col">{d.audit.action}</th>
              <th scope="col">{d.audit.pcs}</th>
              <th scope="col">{d.audit.result}</th>
              <th scope="col">{d.audit.details}</th>
            </tr>
          </thead>
          <tbody>
            {entries && entries.length > 0 ? (
              entries.map((e) => <AuditRow key={e.id} entry={e} />)
            ) : (
              <tr>
                <td colSpan={6} className="muted audit-none">
                  {entries === null ? d.audit.loading : filtered ? d.audit.noMatch : d.audit.empty}
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
      {total > 0 ? (
        <div className="audit-paging">
          <span className="muted">{d.audit.showing(from, to, total)}</span>
          {pages > 1 ? (
            <div className="pager">
              <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>{d.audit.previous}</button>
              <ul aria-label={d.audit.pages}>
                {pageList(page, pages).map((p, i) =>
                  p === "gap" ? (
                    <li key={`gap-${i}`} aria-hidden="true" className="gap">…</li>
                  ) : (
                    <li key={p}>
                      <button type="button" aria-current={p === page ? "page" : undefined} onClick={() => setPage(p)}>{p}</button>
                    </li>
                  ),
                )}
              </ul>
              <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)}>{d.audit.next}</button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function AuditRow({ entry }: { entry: AuditEntry }) {
  const d = useDict();
  const lang = useLanguage();
  const cell = resultCell(d, entry.action, entry.sent, entry.ok);
  return (
    <tr>
      <td className="nowrap tabular">{formatDateTime(lang, entry.at)}</td>
      <td className="nowrap" title={entry.actor}>{translateHubText(d, entry.actor)}</td>
      <td className="nowrap strong">{actionLabel(d, entry.action)}</td>
      <td className="cut" title={entry.targets}>{translateHubText(d, entry.targets)}</td>
      <td className="nowrap">
        {cell.kind === "none" ? <span className="muted">—</span> : <span className={`result-chip ${cell.tone}`}>{cell.text}</span>}
      </td>
      <td className="cut muted" title={entry.detail ?? undefined}>{entry.detail === null ? "—" : translateHubText(d, entry.detail)}</td>
    </tr>
  );
}
