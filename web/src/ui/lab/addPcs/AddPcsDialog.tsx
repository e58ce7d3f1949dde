import { useEffect, useRef, useState } from "react";
import { Dialog, Tooltip } from "radix-ui";
import type { PairingView } from "../../../client/protocol";
import { useClient, useDict } from "../../hooks";
import { useNotify } from "../../notifications";
import { codeChars, countdownText, waitingLine } from "./pairingModel";
import "../../../styles/pcs.css";

const TICK_MS = 1_000;

interface Props {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  pairing: PairingView | null;
  // Closes the dialog and opens the set-up guide at its Add PCs step.
  onGuide: () => void;
}

// The time, read every second while `on`. A new `view` or a change of `on` is drawn from
// the current time at once, not from a tick up to a second old.
function useSecondClock(on: boolean, view: unknown): number {
  const [clock, setClock] = useState(() => ({ now: Date.now(), on, view }));
  const current = clock.on === on && clock.view === view ? clock : { now: Date.now(), on, view };
  if (current !== clock) setClock(current);
  useEffect(() => {
    if (!on) return;
    const t = setInterval(() => setClock((c) => ({ ...c, now: Date.now() })), TICK_MS);
    return () => clearInterval(t);
  }, [on]);
  return current.now;
}

function ClockIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3 2" />
    </svg>
  );
}

function PcIcon() {
  return (
    <svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round">
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M8 20h8M12 16v4" />
    </svg>
  );
}

// The admin's side of pairing: the code with its countdown, how to use it, and the PCs waiting to join.
// What it shows changes only through the hub's pairing events.
export function AddPcsDialog({ open, onOpenChange, pairing, onGuide }: Props) {
  const d = useDict();
  const client = useClient();
  const notify = useNotify();
  const now = useSecondClock(open, pairing);
  const code = pairing?.code ?? null;
  const expiresAt = pairing?.expires_at ?? null;
  const waiting = pairing?.waiting ?? [];
  const failures = pairing?.failures ?? 0;

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Every failed request shows why; the view itself waits for the next pairing event.
  const report = (failure: unknown) => {
    notify({ tone: "danger", title: d.common.notDone, description: failure instanceof Error ? failure.message : String(failure) });
  };
  const send = (request: () => Promise<void>) => {
    request().catch(report);
  };
  const approveAll = async () => {
    for (const pc of waiting) {
      if (!alive.current) return;
      try {
        await client.approve(pc.id);
      } catch (failure) {
        report(failure);
      }
    }
  };

  const chars = code !== null ? codeChars(code) : [];

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="pc-overlay" />
        <Dialog.Content className="pc-dialog pairing-dialog" aria-describedby={undefined}>
          <div className="pairing-head">
            <Dialog.Title asChild><h2>{d.pairing.title}</h2></Dialog.Title>
            <p className="muted">{code !== null ? d.pairing.intro : d.pairing.closed}</p>
          </div>

          {code === null ? (
            <button type="button" className="primary" onClick={() => send(() => client.openPairing())}>{d.pairing.open}</button>
          ) : (
            <>
              <div className="pairing-code" role="group" aria-label={d.pairing.codeLabel(chars.join(" "))}>
                {chars.map((c, i) => (
                  <span key={i} className="pairing-code-part" aria-hidden="true" style={{ display: "contents" }}>
                    {i === 3 ? <span className="gap" /> : null}
                    <span className="box">{c}</span>
                  </span>
                ))}
              </div>
              <p className="pairing-timer">
                <ClockIcon />
                <span>
                  <span role="timer">{countdownText(d, expiresAt, now)}</span>
                  {failures > 0 ? ` · ${d.pairing.wrongTries(failures)}` : null}
                </span>
              </p>
              <div className="pairing-steps">
                <section className="pairing-step">
                  <h3>{d.pairing.step1}</h3>
                  <p>{d.pairing.step1Windows}</p>
                  <p>
                    {d.pairing.step1Linux}{" "}
                    <code lang="en" translate="no">{`sudo kiv-agentd pair ${code}`}</code>
                  </p>
                  <button type="button" className="link-button guide-link" onClick={onGuide}>{d.pairing.guide}</button>
                </section>
                <section className="pairing-step">
                  <h3>{d.pairing.step2}</h3>
                  <p className="muted">{d.pairing.step2Body}</p>
                </section>
              </div>
            </>
          )}

          <section className="pairing-waiting" aria-label={d.pairing.waiting}>
            <div className="pairing-waiting-head">
              <h3>{d.pairing.waiting}</h3>
              <span className="muted">{waiting.length > 0 ? d.pairing.waitingCount(waiting.length) : d.pairing.noneYet}</span>
            </div>
            {waiting.length > 0 ? (
              <ul className="pairing-list">
                {waiting.map((pc) => {
                  const line = waitingLine(pc);
                  return (
                    <li key={pc.id} className="pairing-pc">
                      <PcIcon />
                      <div className="pairing-pc-text">
                        <strong className="ellipsis" title={pc.hostname}>{pc.hostname}</strong>
                        <span className="muted ellipsis" title={line}>{line}</span>
                      </div>
                      <button type="button" onClick={() => send(() => client.decline(pc.id))}>{d.pairing.decline}</button>
                      <button
                        type="button"
                        className="primary"
                        aria-label={d.pairing.approveLabel(pc.hostname)}
                        onClick={() => send(() => client.approve(pc.id))}
                      >
                        <span aria-hidden="true">✓ </span>{d.pairing.approve}
                      </button>
                    </li>
                  );
                })}
              </ul>
            ) : null}
          </section>

          <div className="pc-footer">
            {code !== null && expiresAt !== null ? (
              <button type="button" className="spacer" onClick={() => send(() => client.closePairing())}>{d.pairing.close}</button>
            ) : null}
            {waiting.length > 1 ? (
              <button type="button" onClick={() => void approveAll()}>{d.pairing.approveAll(waiting.length)}</button>
            ) : null}
            <Dialog.Close asChild>
              <button type="button" className="primary">{d.common.done}</button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

// The sidebar's entry, for admins, with the number of PCs waiting to join.
export function AddPcsEntry({ waiting, collapsed, onOpen }: { waiting: number; collapsed: boolean; onOpen: () => void }) {
  const d = useDict();
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button type="button" className="nav-item badged" aria-label={d.sidebar.addPcs} onClick={onOpen}>
          <svg className="nav-icon" width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
            <rect x="3" y="4" width="18" height="12" rx="2" />
            <path d="M12 7v6M9 10h6M8 20h8" />
          </svg>
          {!collapsed ? <span className="ellipsis">{d.sidebar.addPcs}</span> : null}
          {waiting > 0 ? <span className={`nav-badge${collapsed ? " small" : ""}`}>{waiting}</span> : null}
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" side="right" sideOffset={6}>{d.sidebar.addPcs}</Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
