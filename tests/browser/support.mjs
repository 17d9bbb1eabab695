// What both browser tests share: where the repository and the screenshots are, installing
// playwright-core on a fresh checkout, finding Debian's chromium, starting a Python stack script
// (the service and the departures simulator) and steering the simulator.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, accessSync, constants } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TOVRANE_SOURCE_DIR || path.resolve(here, "..", "..");
export const screenshots = path.join(sourceDir, "build", "screenshots");
export const WAIT_MS = 20_000;

// playwright-core comes from the lock file beside this script; a fresh checkout installs it.
export function ensureModules() {
  if (existsSync(path.join(here, "node_modules", "playwright-core"))) return;
  console.log("browser test: installing playwright-core (npm ci)");
  const done = spawnSync("npm", ["ci", "--no-audit", "--no-fund"], {
    cwd: here,
    stdio: "inherit",
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" },
  });
  if (done.status !== 0) throw new Error(`npm ci failed with status ${done.status}`);
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      /* not here */
    }
  }
  throw new Error("chromium is not on PATH (scripts/setup installs Debian's chromium)");
}

// Starts the stack script `name` (beside this file) and resolves `ready` with the JSON object of
// its first line; `stop` closes its standard input and waits for it to end.
export function startStack(name) {
  const child = spawn("python3", [path.join(here, name)], {
    env: process.env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`${name} ended with status ${code}`)));
  });
  const stopped = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    if (child.exitCode === null) child.stdin.end();
    await stopped;
  };
  return { ready, stop };
}

export async function simControl(sim, query) {
  const answer = await fetch(`${sim}/_sim/${query}`, { method: "POST" });
  assert.equal(answer.status, 200, `sim control ${query}`);
}
