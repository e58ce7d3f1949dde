// The real headless hub and simulated student PCs, as child processes of one
// test file: a fresh data folder, free loopback ports, and stops by pid.
import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePng } from "./picture.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

// CMake passes the programs it built; a manual run falls back to the main build folder.
function program(variable, name) {
  const path = process.env[variable] || join(repo, "build", "bin", name);
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`${name} not found at ${path}; build it or set ${variable}`);
  }
  return path;
}

export const HUB_BINARY = () => program("KIV_HUB_BINARY", "kiv-hub");
export const SIM_AGENT_BINARY = () => program("KIV_SIM_AGENT_BINARY", "kiv-sim-agent");

// A loopback port nobody listens on right now. The suite runs in a network
// namespace of its own, so nothing else can take it before the hub binds it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function healthy(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const req = request({ host, port, path: "/health", timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on("error", () => resolve(false));
    req.on("timeout", () => req.destroy());
    req.end();
  });
}

// Keeps the last lines a child wrote, for the failure message.
function collect(child) {
  const lines = [];
  const keep = (chunk) => {
    lines.push(...String(chunk).split("\n").filter(Boolean));
    if (lines.length > 200) lines.splice(0, lines.length - 200);
  };
  child.stdout?.on("data", keep);
  child.stderr?.on("data", keep);
  return lines;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once("exit", (code) => resolve(code)));
}

async function stopChild(child, ms = 10_000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exitCode ?? null;
  process.kill(child.pid, "SIGTERM");
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, "SIGKILL");
  }, ms);
  const code = await exited(child);
  clearTimeout(timer);
  return code;
}

// The JSON lines of a kiv-sim-agent events file written so far, e.g.
// {"t_us":…,"pc":"pc-001","event":"received","type":"command","action":"lock","message":…}.
// A last line still being written is left for the next read.
export function readEventLines(file) {
  let text;
  try {
    text = readFileSync(file, "utf8");
  } catch {
    return [];
  }
  const whole = text.endsWith("\n") ? text : text.slice(0, text.lastIndexOf("\n") + 1);
  return whole.split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

export const DEV_PAIRING_CODE = "246802";

export class RealHub {
  // `host`: the loopback address the console listens on; 127.0.0.2 stands
  // for a hub on another machine. `args`: more kiv-hub options.
  constructor({ host = "127.0.0.1", args = [] } = {}) {
    this.host = host;
    this.extraArgs = args;
    this.dir = mkdtempSync(join(tmpdir(), "kiv-web-e2e-"));
    this.dataDir = join(this.dir, "data");
    this.agentsDir = join(this.dir, "agents");
    this.agents = new Set();
  }

  // Starts kiv-hub; a restart keeps the ports, the data folder and the choice of
  // the development pairing code (on unless `devCode: false`).
  async start({ devCode } = {}) {
    if (devCode !== undefined) this.devCode = devCode;
    this.devCode ??= true;
    this.consolePort ??= await freePort();
    this.agentPort ??= await freePort();
    this.url = `ws://${this.host}:${this.consolePort}/console`;
    const args = [
      "--data-dir", this.dataDir,
      "--console-bind", `${this.host}:${this.consolePort}`,
      "--agent-bind", `127.0.0.1:${this.agentPort}`,
      ...(this.devCode ? ["--dev-pairing-code", DEV_PAIRING_CODE] : []),
      ...this.extraArgs,
    ];
    this.child = spawn(HUB_BINARY(), args, {
      env: { ...process.env, KIV_REPORT_URL: "off" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.lines = collect(this.child);
    const deadline = Date.now() + 20_000;
    while (!(await healthy(this.consolePort, this.host))) {
      if (this.child.exitCode !== null) throw new Error(`kiv-hub exited with ${this.child.exitCode}:\n${this.log()}`);
      if (Date.now() > deadline) throw new Error(`kiv-hub did not answer /health:\n${this.log()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    return this;
  }

  log() {
    return (this.lines ?? []).join("\n");
  }

  // Stops the hub by its pid and says whether it ended cleanly.
  async stop() {
    const code = await stopChild(this.child);
    this.child = null;
    return code;
  }

  // Stops everything this hub started and removes its folder.
  async dispose() {
    for (const a of [...this.agents]) await a.stop();
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  // Pairs PCs <base>-<first> … with the development code; their folders stay for `runAgents`.
  async pairAgents({ count = 1, first = 1, base = "pc" } = {}) {
    const child = spawn(SIM_AGENT_BINARY(), [
      "pair", "--hub", `127.0.0.1:${this.agentPort}`, "--state-dir", this.agentsDir, "--code", DEV_PAIRING_CODE,
      "--count", String(count), "--first", String(first), "--base", base, "--duration", "30",
    ], { stdio: ["ignore", "pipe", "pipe"] });
    const lines = collect(child);
    const code = await exited(child);
    if (code !== 0) throw new Error(`kiv-sim-agent pair exited with ${code}:\n${lines.join("\n")}`);
  }

  // `kiv-sim-agent pair` with a given code, left running: a PC that proved the code
  // waits for an admin's answer. `exited` settles with its exit status.
  pairInBackground({ code, count = 1, first = 1, base = "pc", duration = 120 }) {
    this.pairings = (this.pairings ?? 0) + 1;
    const eventsFile = join(this.dir, `pair-${this.pairings}-${base}-${first}.jsonl`);
    const child = spawn(SIM_AGENT_BINARY(), [
      "pair", "--hub", `127.0.0.1:${this.agentPort}`, "--state-dir", this.agentsDir, "--code", code,
      "--count", String(count), "--first", String(first), "--base", base, "--duration", String(duration),
      "--events", eventsFile,
    ], { stdio: ["ignore", "pipe", "pipe"] });
    const lines = collect(child);
    const run = {
      child,
      eventsFile,
      exited: exited(child),
      events: (test = () => true) => readEventLines(eventsFile).filter(test),
      log: () => lines.join("\n"),
      stop: async () => {
        this.agents.delete(run);
        return stopChild(child);
      },
    };
    this.agents.add(run);
    return run;
  }

  // One process for a group of PCs, so stopping it takes exactly that group offline.
  // The PCs send a real PNG when watched, and read commands such as "raise <id>" on stdin.
  // Each group writes its own events file; `events()` reads its lines so far.
  async runAgents({ count = 1, first = 1, base = "pc", args = [] } = {}) {
    // Written once: rewriting it for a later group would truncate the file
    // while an earlier group may still be reading it at start-up.
    const picture = join(this.dir, "picture.png");
    if (!this.pictureWritten) {
      writeFileSync(picture, makePng(160, 100));
      this.pictureWritten = true;
    }
    this.groups = (this.groups ?? 0) + 1;
    const eventsFile = join(this.dir, `events-${this.groups}-${base}-${first}.jsonl`);
    const child = spawn(SIM_AGENT_BINARY(), [
      "run", "--hub", `127.0.0.1:${this.agentPort}`, "--state-dir", this.agentsDir,
      "--count", String(count), "--first", String(first), "--base", base,
      "--picture", picture, "--stdin-commands", "--duration", "3600", "--events", eventsFile, ...args,
    ], { stdio: ["pipe", "pipe", "pipe"] });
    const lines = collect(child);
    const group = {
      child,
      eventsFile,
      events: (test = () => true) => readEventLines(eventsFile).filter(test),
      log: () => lines.join("\n"),
      tell: (line) => child.stdin.write(`${line}\n`),
      stop: async () => {
        this.agents.delete(group);
        return stopChild(child);
      },
    };
    this.agents.add(group);
    return group;
  }
}
