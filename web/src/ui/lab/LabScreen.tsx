import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Slider } from "radix-ui";
import type { DeviceView, UserView } from "../../client/protocol";
import type { ClientState } from "../../client/hubClient";
import { translateHubText } from "../../i18n/translate";
import { prefs, readView, writeJson, writeText, type View } from "../../prefs";
import { useClient, useDict, usePref } from "../hooks";
import { useNotify } from "../notifications";
import { LiveView } from "./live/LiveView";
import { Sidebar, type Page } from "./Sidebar";
import { roomLayout } from "./tiles/roomModel";
import { AuditLogPage } from "../audit/AuditLogPage";
import { AboutPage } from "../about/AboutPage";
import { SettingsPage } from "../settings/SettingsPage";
import { HelpPage, type HelpTab } from "../help/HelpPage";
import { Tour, TourButton } from "../help/Tour";
import { tourStops } from "../help/tourModel";
import { ChangePinDialog } from "../accounts/PinDialog";
import { PcTile } from "./tiles/Tile";
import { PcSelection, usePcSelection } from "./selection";
import { RoomView } from "./tiles/RoomView";
import { useVisibleTiles, usePageVisible } from "./tiles/useVisibleTiles";
import { ActionRunnerProvider, busyText, useActionMarks, useRunAction } from "./runAction";
import { ActionBar, PresentingBanner } from "./bar/ActionBar";
import { barModel, lockAction } from "./bar/barModel";
import { useClassView } from "./classes/ClassControls";
import { PcMenu, type BarForm } from "./pcMenu/PcMenu";
import { usePcTools } from "./pcMenu/PcTools";
import {
  clockPeriod, countDevices, matchesQuery, passesFilter, targetsOf, visibleChips, type Filter,
} from "./labModel";

const TILE_WIDTHS = [156, 196, 252, 320];
// The help page's last tab, kept while the front end runs.
let lastHelpTab: HelpTab = "setup";
const TOUR_DELAY_MS = 50;

function inField(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true'], [role='dialog'], [role='menu']");
}

function overlayOpen(): boolean {
  return !!document.querySelector("[role='dialog'], [role='menu'], [role='alertdialog']");
}

// The grid view. It does not follow the selection (each tile follows its own
// flag), so a selection change leaves its 500 cells alone.
const TileGrid = memo(function TileGrid({ list, tileSize, tile }: {
  list: DeviceView[];
  tileSize: number;
  tile: (device: DeviceView, dimmed: boolean) => React.ReactNode;
}) {
  return (
    <div className="tile-grid" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${TILE_WIDTHS[tileSize]}px, 1fr))` }}>
      {list.map((x) => <div key={x.id}>{tile(x, false)}</div>)}
    </div>
  );
});

function useClock(devices: DeviceView[]): number {
  const period = clockPeriod(devices);
  const [clock, setClock] = useState(() => ({ now: Date.now(), period }));
  // A new period starts from the current time in this very render, so a
  // countdown that just arrived is never drawn from a clock up to 15 s old.
  const current = clock.period === period ? clock : { now: Date.now(), period };
  if (current !== clock) setClock(current);
  useEffect(() => {
    const t = setInterval(() => setClock({ now: Date.now(), period }), period);
    return () => clearInterval(t);
  }, [period]);
  return current.now;
}

export function LabScreen(props: { state: ClientState; user: UserView }) {
  return (
    <ActionRunnerProvider>
      <LabContent {...props} />
    </ActionRunnerProvider>
  );
}

function LabContent({ state, user }: { state: ClientState; user: UserView }) {
  const client = useClient();
  const d = useDict();
  const devices = state.devices;
  const [selectionStore] = useState(() => new PcSelection());
  const selection = usePcSelection(selectionStore);
  const setSelection = useCallback((ids: Iterable<string>) => selectionStore.set(ids), [selectionStore]);
  const [filter, setFilter] = useState<Filter | null>(null);
  const [query, setQuery] = useState("");
  const view = usePref<View>("kiv-view", readView);
  const tileSize = usePref("kiv-tile-size", prefs.tileSize);
  const collapsed = usePref("kiv-sidebar-collapsed", prefs.sidebarCollapsed);
  const [searchFocus, setSearchFocus] = useState(0);
  const { running, problems, retry } = useActionMarks();
  const now = useClock(devices);
  const { visible, observe, band } = useVisibleTiles();
  const pageVisible = usePageVisible();
  // The page of the main area; a teacher who reaches the audit log sees the lab.
  const [page, setPage] = useState<Page>("lab");
  const shownPage: Page = page === "audit" && user.role !== "admin" ? "lab" : page;
  const onLab = shownPage === "lab";
  const pageShown = pageVisible && onLab;
  const [arranging, setArranging] = useState(false);
  const [changingPin, setChangingPin] = useState(false);
  const [help, setHelp] = useState<{ tab: HelpTab; anchor: { id: string; n: number } | null }>(() => ({ tab: lastHelpTab, anchor: null }));
  const [touring, setTouring] = useState(false);
  // Help at a tab and, when given, an element of it; a tab of its own choosing clears the anchor.
  const showHelp = useCallback((tab: HelpTab, anchorId: string | null) => {
    lastHelpTab = tab;
    setHelp((h) => ({ tab, anchor: anchorId ? { id: anchorId, n: (h.anchor?.n ?? 0) + 1 } : null }));
    setPage("help");
  }, []);
  const goTo = useCallback((next: Page) => {
    if (next === "help") setHelp((h) => ({ tab: h.tab, anchor: null }));
    setPage(next);
  }, []);

  useEffect(() => {
    client.watch(pageShown ? visible : []);
  }, [client, visible, pageShown]);
  useEffect(() => () => client.watch([]), [client]);

  // The live view's PC. The hub is asked for it only while the page is shown.
  const [liveId, setLiveId] = useState<string | null>(null);
  const liveDevice = liveId ? devices.find((x) => x.id === liveId) ?? null : null;
  const notify = useNotify();
  const mayView = user.role === "admin" || !!state.class;
  const latest = useRef({ mayView, d, notify });
  latest.current = { mayView, d, notify };
  // Opens a PC's live view: an admin always, a teacher only during a class.
  const openLive = useCallback((id: string) => {
    const { mayView: may, d: dict, notify: say } = latest.current;
    if (!may) {
      say({ tone: "info", title: dict.lab.classFirst, description: dict.lab.classFirstBody });
      return;
    }
    setLiveId(id);
  }, []);
  const closeLive = useCallback(() => setLiveId(null), []);
  useEffect(() => {
    if (liveId !== null && (!liveDevice || !mayView)) setLiveId(null);
  }, [liveId, liveDevice, mayView]);
  useEffect(() => {
    client.liveView(pageShown ? liveId : null);
  }, [client, liveId, pageShown]);
  useEffect(() => () => client.liveView(null), [client]);

  const list = useMemo(
    () => devices.filter((x) => passesFilter(x, filter) && matchesQuery(x, query)),
    [devices, filter, query],
  );
  // Derived once per published list (at most once a frame), not on every render.
  const counts = useMemo(() => countDevices(devices), [devices]);
  const { selectedCount, targets, label } = useMemo(() => targetsOf(devices, selection, d), [devices, selection, d]);
  const runAction = useRunAction();
  const connected = state.connection === "open";
  const bar = useMemo(() => barModel(devices, selection, targets, connected), [devices, selection, targets, connected]);

  const toggle = useCallback((id: string) => selectionStore.toggle(id), [selectionStore]);

  const focusSearch = useCallback(() => {
    writeJson("kiv-sidebar-collapsed", false);
    setSearchFocus((n) => n + 1);
  }, []);

  const classView = useClassView({
    state, now, collapsed,
    onHelpView: (id) => {
      setSelection(new Set([id]));
      setFilter(null);
    },
  });

  const pcTools = usePcTools({
    devices, admin: user.role === "admin", pairing: state.pairing, collapsed,
    clearSelection: () => setSelection(new Set()),
    onGuide: () => showHelp("setup", "add-pcs"),
  });
  // The tour runs on the lab page only; it starts once the page and its popovers have settled.
  const { closeHelpQueue } = classView;
  const tourTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startTour = useCallback(() => {
    setPage("lab");
    closeHelpQueue();
    if (tourTimer.current) clearTimeout(tourTimer.current);
    tourTimer.current = setTimeout(() => setTouring(true), TOUR_DELAY_MS);
  }, [closeHelpQueue]);
  useEffect(() => () => {
    if (tourTimer.current) clearTimeout(tourTimer.current);
  }, []);
  useEffect(() => {
    if (!onLab) setTouring(false);
  }, [onLab]);
  const { openInfo, openRename, openRemove } = pcTools;
  // The PC menu's entries that open one of the bar's forms.
  const [barForm, setBarForm] = useState<{ form: BarForm; n: number } | null>(null);
  const openBarForm = useCallback((form: BarForm) => setBarForm((r) => ({ form, n: (r?.n ?? 0) + 1 })), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (mod && !e.shiftKey && !e.altKey && key === "f" && !overlayOpen()) {
        e.preventDefault();
        setPage("lab");
        focusSearch();
        return;
      }
      if (mod && !e.shiftKey && !e.altKey && key === "b" && !overlayOpen()) {
        e.preventDefault();
        writeJson("kiv-sidebar-collapsed", !prefs.sidebarCollapsed());
        return;
      }
      if (!onLab || inField(e.target) || overlayOpen()) return;
      if (e.key === " " && !mod && !e.altKey) {
        // Space on a focused button belongs to that button.
        const onControl = e.target instanceof Element && !!e.target.closest("button, a[href], [role='menuitem'], [role='menuitemcheckbox'], [role='menuitemradio']");
        const chosen = devices.filter((x) => selection.has(x.id));
        if (!onControl && chosen.length === 1 && chosen[0].presence === "online") {
          e.preventDefault();
          openLive(chosen[0].id);
        }
        return;
      }
      if (e.key === "Escape") {
        setSelection(new Set());
      } else if (mod && !e.altKey && key === "a") {
        e.preventDefault();
        setSelection(new Set(list.map((x) => x.id)));
      } else if (!mod && !e.altKey && !e.repeat && key === "l") {
        if (bar.canAct) runAction(lockAction(bar), bar.sendTargets);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [list, focusSearch, devices, selection, setSelection, openLive, bar, runAction, onLab]);

  // Previous and Next follow the filtered, searched list.
  const liveAt = liveId ? list.findIndex((x) => x.id === liveId) : -1;
  // The view switch also ends arranging.
  const setView = (v: View) => {
    setArranging(false);
    writeText("kiv-view", v);
  };
  const roomPlaced = state.room ? roomLayout(state.room, devices).placed.size : 0;
  const canArrange = user.role === "admin" && view === "room" && !!state.room && roomPlaced > 0 && !arranging;
  const matches = (x: DeviceView) => passesFilter(x, filter) && matchesQuery(x, query);
  const tile = useCallback((device: DeviceView, dimmed: boolean) => (
    <PcTile
      d={d}
      id={device.id}
      selection={selectionStore}
      dimmed={dimmed}
      now={now}
      running={busyText(d, running[device.id])}
      problem={problems[device.id]}
      onRetry={retry}
      onView={openLive}
      onToggle={toggle}
      observe={observe}
      band={band}
    />
  ), [d, selectionStore, now, running, problems, retry, openLive, toggle, observe, band]);

  const title = classView.title ?? (state.labName || d.common.labControl);
  const summary = (classView.classLine ? `${classView.classLine} · ` : "") + d.lab.summary(counts.online, devices.length) + (selectedCount > 0 ? ` · ${d.lab.selected(selectedCount)}` : "");
  const showWarning = state.connection === "closed" || state.error !== null;

  return (
    <div className="frame">
      <Sidebar
        user={user}
        labName={state.labName}
        connection={state.connection}
        collapsed={collapsed}
        onCollapse={(c) => writeJson("kiv-sidebar-collapsed", c)}
        query={query}
        onQuery={setQuery}
        searchFocus={searchFocus}
        onSearchButton={focusSearch}
        onLogOut={() => {
          setSelection(new Set());
          setPage("lab");
          client.logout();
        }}
        page={shownPage}
        onPage={goTo}
        onChangePin={() => setChangingPin(true)}
        helpQueue={classView.helpQueue}
        addPcs={pcTools.addPcsEntry}
      />
      {!onLab ? (
        <main className="lab page-main">
          {shownPage === "audit" ? <AuditLogPage state={state} /> : null}
          {shownPage === "settings" ? <SettingsPage state={state} user={user} /> : null}
          {shownPage === "help" ? (
            <HelpPage
              tab={help.tab}
              anchor={help.anchor}
              onTour={devices.length > 0 ? startTour : undefined}
              onTab={(tab) => showHelp(tab, null)}
            />
          ) : null}
          {shownPage === "about" ? <AboutPage state={state} /> : null}
        </main>
      ) : (
      <main className="lab">
        <header className="lab-header">
          <div className="lab-title">
            <h1 className="ellipsis" title={title}>{title}</h1>
            <p className="muted">{summary}</p>
          </div>
          {devices.length > 0 ? (
            <div className="header-tools">
              {view === "grid" ? (
                <label className="tile-size">
                  <span>{d.lab.tileSize}</span>
                  <Slider.Root
                    className="slider"
                    min={0}
                    max={3}
                    step={1}
                    value={[tileSize]}
                    onValueChange={([v]) => writeJson("kiv-tile-size", v)}
                  >
                    <Slider.Track className="slider-track"><Slider.Range className="slider-range" /></Slider.Track>
                    <Slider.Thumb className="slider-thumb" aria-label={d.lab.tileSize} />
                  </Slider.Root>
                </label>
              ) : null}
              {classView.headerButton}
              {canArrange ? (
                <button type="button" onClick={() => setArranging(true)}>{d.room.arrange}</button>
              ) : null}
              <div className="segmented" role="radiogroup" aria-label={d.lab.view} data-tour="view">
                {(["grid", "room"] as const).map((v) => (
                  <button key={v} type="button" role="radio" aria-checked={view === v} onClick={() => setView(v)}>
                    {v === "grid" ? d.lab.grid : d.lab.room}
                  </button>
                ))}
              </div>
            </div>
          ) : null}
        </header>
        {showWarning ? (
          <div className="banner banner-warning" role="alert">
            {state.error ? translateHubText(d, state.error) : d.connection.unreachable(client.url)}
          </div>
        ) : null}
        <PresentingBanner state={state} user={user} />
        {devices.length > 0 && state.class === null ? (
          user.role === "admin" ? (
            <div className="banner banner-info">
              <strong>{d.lab.adminOutside}</strong>
              <span>{d.lab.adminOutsideBody}</span>
              {classView.bannerButton}
            </div>
          ) : (
            <div className="banner banner-class">
              <strong>{d.lab.classFirst}</strong>
              <span>{d.lab.classFirstBody}</span>
              {classView.bannerButton}
            </div>
          )
        ) : null}
        {devices.length > 0 ? (
          <div className="chips" role="group" aria-label={d.chips.group} data-tour="chips">
            {visibleChips(counts, filter).map((f) => (
              <button
                key={f}
                type="button"
                className="chip"
                aria-pressed={filter === f}
                onClick={() => setFilter(filter === f ? null : f)}
              >
                {d.chips[f]} <span className="count">{counts[f]}</span>
              </button>
            ))}
          </div>
        ) : null}
        <PcMenu
          devices={devices}
          selection={selection}
          onSelectOnly={(id) => setSelection(new Set([id]))}
          connected={state.connection === "open"}
          admin={user.role === "admin"}
          actions={{ openLive, openInfo, openRename, openRemove, openBarForm }}
        >
        <section className="pcs">
          {devices.length === 0 ? (
            <div className="empty-state">
              <h2>{state.connection === "open" ? d.lab.emptyTitle : d.lab.waitingTitle}</h2>
              <p>{d.lab.emptyBody}</p>
              <button type="button" onClick={() => showHelp("setup", null)}>{d.lab.setupGuide}</button>
            </div>
          ) : view === "room" && state.room ? (
            <RoomView
              d={d}
              room={state.room}
              devices={devices}
              matches={matches}
              tile={tile}
              onSelectRow={(ids) => setSelection(new Set(ids))}
              onShowGrid={() => setView("grid")}
              isAdmin={user.role === "admin"}
              arranging={arranging}
              onArrange={setArranging}
            />
          ) : list.length === 0 ? (
            <p className="muted">{d.lab.noMatch}</p>
          ) : (
            <TileGrid list={list} tileSize={tileSize} tile={tile} />
          )}
        </section>
        </PcMenu>
        <ActionBar
          state={state}
          user={user}
          selection={selection}
          targets={targets}
          label={label}
          onClear={() => setSelection(new Set())}
          onView={openLive}
          onInfo={openInfo}
          onRename={openRename}
          onRemove={openRemove}
          formRequest={barForm}
        />
      </main>
      )}
      <ChangePinDialog open={changingPin} onOpenChange={setChangingPin} change={(oldPin, newPin) => client.changePin(oldPin, newPin)} />
      {onLab && devices.length > 0 && !touring ? <TourButton onStart={startTour} /> : null}
      {onLab && touring ? <Tour stops={tourStops(d)} onEnd={() => setTouring(false)} /> : null}
      {classView.dialogs}
      {pcTools.dialogs}
      {liveDevice ? (
        <LiveView
          device={liveDevice}
          user={user}
          prev={liveAt > 0 ? list[liveAt - 1].id : null}
          next={liveAt >= 0 && liveAt + 1 < list.length ? list[liveAt + 1].id : null}
          onShow={setLiveId}
          onClose={closeLive}
        />
      ) : null}
    </div>
  );
}
