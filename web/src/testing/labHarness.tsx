// The lab screen on the real App and hub client over a scripted socket,
// signed in and with a first snapshot, for the screen tests.
import { vi } from "vitest";
import { act, render } from "@testing-library/react";
import { App } from "../ui/App";
import { HubClient } from "../client/hubClient";
import { setLanguage } from "../i18n/language";
import { FakeIntersectionObserver, FakeSocket, installFakeSocket } from "./fakes";

export type Role = "admin" | "teacher";

export interface LabStart {
  devices?: unknown[];
  role?: Role;
  name?: string;
  // A class event after the snapshot; left out, the hub has not said yet.
  klass?: unknown;
}

// Stands in for the socket and the tiles' visibility; the page in English.
export function installLabFakes() {
  installFakeSocket();
  FakeIntersectionObserver.instances = [];
  vi.stubGlobal("IntersectionObserver", FakeIntersectionObserver);
  setLanguage("en");
}

// The real App on a hub client whose socket has opened and said welcome for a
// lab with that fingerprint; `then` adds events in the same update.
export function openApp(fingerprint = "ab", then: (sock: FakeSocket) => void = () => {}) {
  const client = new HubClient("ws://hub.test/console");
  client.start();
  render(<App client={client} />);
  const sock = FakeSocket.latest();
  act(() => {
    sock.open();
    sock.receive({ type: "welcome", protocol: 1, lab_name: "Lab 2", needs_setup: false, lab_fingerprint: fingerprint, version: "0.1.10" });
    then(sock);
  });
  return { client, sock };
}

export function startLab({ devices = [], role = "admin", name = "ann", klass }: LabStart = {}) {
  return openApp("ab", (sock) => {
    sock.receive({ type: "auth", request_id: "x", result: { ok: true, error: null, user: { name, role }, token: "t" } });
    sock.receive({ type: "snapshot", devices });
    if (klass !== undefined) sock.receive({ type: "class", class: klass });
  });
}

export const tileOf = (id: string) => document.querySelector(`[data-device="${id}"]`) as HTMLElement;
export const requests = (sock: FakeSocket, type: string) => sock.texts().filter((m) => m.type === type);
export function done(sock: FakeSocket, request: Record<string, unknown>, error: string | null = null) {
  act(() => sock.receive({ type: "done", request_id: request.request_id, ok: error === null, error }));
}
// The same answer, awaited, for a request whose answer starts async work.
export async function refuse(sock: FakeSocket, request: Record<string, unknown>, error: string | null = null) {
  await act(async () => sock.receive({ type: "done", request_id: request.request_id, ok: error === null, error }));
}
// The hub's list of accounts: name, role and last sign-in of each.
export const users = (sock: FakeSocket, list: Array<[string, Role, number | null]>) =>
  act(() => sock.receive({ type: "users", users: list.map(([name, role, last]) => ({ name, role, created: Date.UTC(2026, 0, 5), last_login: last })) }));
