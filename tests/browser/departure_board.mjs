// The departure-board page in a real browser: Debian's chromium, driven by playwright-core, against
// `tovrane serve` and tools/departures-sim (started by stack.py). It enters two stations, checks
// that the next train and the board appear, that an upstream failure and an empty board each show
// a message, and saves screenshots at phone and desktop sizes under build/screenshots/.
//
// Environment: TOVRANE_BIN (the built binary), TOVRANE_SOURCE_DIR (the repository), CHROMIUM
// (a browser other than the chromium on PATH).
import { mkdirSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import {
  ensureModules, findChromium, screenshots, simControl, startStack, WAIT_MS,
} from "./support.mjs";

const results = { passed: 0, failed: 0 };
async function check(name, body) {
  try {
    await body();
    results.passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    results.failed += 1;
    console.log(`not ok - ${name}\n  ${String(error.stack || error).replace(/\n/g, "\n  ")}`);
  }
}

// Fills both fields as a person types (lower case on purpose) and asks for the trains.
async function askFor(page, from, to, { submitWithEnter = false } = {}) {
  await page.locator("#from").fill("");
  await page.locator("#from").pressSequentially(from.toLowerCase());
  await page.locator("#to").fill("");
  await page.locator("#to").pressSequentially(to.toLowerCase());
  assert.equal(await page.locator("#from").inputValue(), from.toUpperCase());
  assert.equal(await page.locator("#to").inputValue(), to.toUpperCase());
  if (submitWithEnter) await page.locator("#to").press("Enter");
  else await page.getByRole("button", { name: "Show trains" }).click();
}

async function expectTrainsShown(page, from, to) {
  await page.locator("#next").waitFor({ state: "visible", timeout: WAIT_MS });
  await page.locator("#board-rows tr").first().waitFor({ state: "visible", timeout: WAIT_MS });
  assert.match(await page.locator("#next-sta").innerText(), /^\d\d:\d\d$/);
  assert.match(await page.locator("#next-status").innerText(), /\S/);
  const rows = await page.locator("#board-rows tr").count();
  assert.ok(rows > 0 && rows <= 10, `board rows: ${rows}`);
  const first = await page.locator("#board-rows tr").first().locator("td").allInnerTexts();
  assert.match(first[0], /^\d\d:\d\d$/, `time cell: ${first}`);
  assert.ok(first[1].length > 1, `destination cell: ${first}`);
  assert.ok(await page.locator("#message.error").isHidden(), "no error message");
  assert.match(await page.locator("#updated").innerText(), /updated/i);
  const query = new URL(page.url()).searchParams;
  assert.deepEqual([query.get("from"), query.get("to")], [from, to], "stations kept in the URL");
}

async function main() {
  ensureModules();
  const { chromium } = await import("playwright-core");
  const executablePath = findChromium();
  mkdirSync(screenshots, { recursive: true });

  const stack = startStack("stack.py");
  let browser;
  try {
    const { url, sim } = await stack.ready;
    const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args: isRoot ? ["--no-sandbox"] : [],
    });

    const pageErrors = [];
    const open = async (options) => {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      page.on("pageerror", (error) => pageErrors.push(String(error)));
      return page;
    };

    const desktop = await open({ viewport: { width: 1280, height: 800 } });
    await desktop.goto(url);

    await check("desktop: two stations show the next train and the board", async () => {
      await askFor(desktop, "PAD", "RDG");
      await expectTrainsShown(desktop, "PAD", "RDG");
      await desktop.screenshot({ path: path.join(screenshots, "desktop.png"), fullPage: true });
    });

    await check("desktop: the swap button swaps the stations and reloads", async () => {
      await desktop.getByRole("button", { name: "Swap stations" }).click();
      assert.equal(await desktop.locator("#from").inputValue(), "RDG");
      assert.equal(await desktop.locator("#to").inputValue(), "PAD");
      await desktop.waitForURL(/from=RDG&to=PAD/, { timeout: WAIT_MS });
      await expectTrainsShown(desktop, "RDG", "PAD");
    });

    await check("desktop: an upstream failure shows a message", async () => {
      // A pair nobody asked for yet, so that no cached answer hides the failure.
      await simControl(sim, "fault?mode=status%3D500&mode=body%3Doops");
      try {
        await askFor(desktop, "BRI", "OXF");
        const message = desktop.locator("#message.error");
        await message.waitFor({ state: "visible", timeout: WAIT_MS });
        assert.match(await message.innerText(), /not answering|try/i);
        assert.ok(await desktop.locator("#board").isHidden(), "no stale board under the error");
        await desktop.screenshot({ path: path.join(screenshots, "desktop-error.png") });
      } finally {
        await simControl(sim, "reset");
      }
    });

    await check("desktop: an empty board says so", async () => {
      await simControl(sim, "fault?mode=empty");
      try {
        await askFor(desktop, "EXD", "CDF");
        const empty = desktop.locator("#board-empty");
        await empty.waitFor({ state: "visible", timeout: WAIT_MS });
        assert.match(await empty.innerText(), /no departures/i);
        assert.equal(await desktop.locator("#board-rows tr").count(), 0);
        assert.ok(await desktop.locator("#board-table").isHidden(), "no empty table");
        await desktop.screenshot({ path: path.join(screenshots, "desktop-empty.png") });
      } finally {
        await simControl(sim, "reset");
      }
    });

    await check("desktop: a new search while the last one waits shows only the new answer", async () => {
      // The first pair's answers are held back until the second pair's board is shown.
      const held = [];
      const slow = /from=BTH&to=SWI/;
      await desktop.route(slow, (route) => held.push(route));
      try {
        await askFor(desktop, "BTH", "SWI");
        await desktop.waitForFunction(() => document.querySelector("#message").textContent
          .includes("BTH"), null, { timeout: WAIT_MS });
        assert.ok(await desktop.locator("#board").isHidden(), "the last pair's board stays up");
        assert.ok(await desktop.locator("#next").isHidden(), "the last pair's next train stays up");
        await askFor(desktop, "LDS", "YRK");
        await expectTrainsShown(desktop, "LDS", "YRK");
        const finished = held.map((route) => desktop.waitForEvent("requestfinished", {
          predicate: (request) => request === route.request(), timeout: WAIT_MS,
        }));
        for (const route of held) await route.continue();
        await Promise.all(finished);
        await desktop.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
        assert.match(await desktop.locator("#board-location").innerText(), /^Leeds/);
      } finally {
        await desktop.unroute(slow);
      }
    });

    await check("desktop: the minute's refresh looks up the pair asked for, not the fields", async () => {
      const page = await open({ viewport: { width: 1280, height: 800 } });
      await page.clock.install();
      await page.goto(`${url}?from=PAD&to=OXF`);
      await expectTrainsShown(page, "PAD", "OXF");
      await page.locator("#from").fill("BRI"); // edited, not asked for
      const refreshed = page.waitForRequest(/\/getnexttovrane\?/, { timeout: WAIT_MS });
      await page.clock.runFor(61_000);
      assert.match((await refreshed).url(), /from=PAD&to=OXF/);
      await page.context().close();
    });

    await check("desktop: a URL with odd station codes keeps only their letters", async () => {
      // The emoji's first half fell within three characters and could not be encoded.
      const page = await open({ viewport: { width: 1280, height: 800 } });
      const asked = [];
      page.on("request", (request) => asked.push(request.url()));
      await page.goto(`${url}?from=AB%F0%9F%9A%86&to=R%26G`);
      await page.waitForLoadState("load");
      assert.equal(await page.locator("#from").inputValue(), "AB");
      assert.equal(await page.locator("#to").inputValue(), "RG");
      assert.deepEqual(asked.filter((u) => /\/get/.test(u)), [], "nothing looked up");
      await page.goto(`${url}?from=p%20a-d&to=R%23DG`);
      await expectTrainsShown(page, "PAD", "RDG");
      await page.context().close();
    });

    const phone = await open({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    });

    await check("phone: a bookmarked board loads from the URL", async () => {
      await phone.goto(`${url}?from=PAD&to=RDG`);
      await expectTrainsShown(phone, "PAD", "RDG");
      const width = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `page is ${width}px wide, wider than the phone`);
      const table = await phone.locator("#board-table").evaluate((e) => [e.scrollWidth, e.clientWidth]);
      assert.ok(table[0] <= table[1], `the board needs scrolling sideways: ${table}`);
      await phone.screenshot({ path: path.join(screenshots, "phone.png"), fullPage: true });
    });

    await check("phone: typing and Enter on the keyboard asks for trains", async () => {
      await askFor(phone, "KGX", "YRK", { submitWithEnter: true });
      await expectTrainsShown(phone, "KGX", "YRK");
    });

    await check("phone, dark: the board in the dark scheme", async () => {
      const dark = await open({
        viewport: { width: 390, height: 844 },
        deviceScaleFactor: 2,
        isMobile: true,
        hasTouch: true,
        colorScheme: "dark",
      });
      await dark.goto(`${url}?from=EUS&to=MAN`);
      await expectTrainsShown(dark, "EUS", "MAN");
      await dark.screenshot({ path: path.join(screenshots, "phone-dark.png"), fullPage: true });
    });

    await check("no script errors on the page", async () => {
      assert.deepEqual(pageErrors, []);
    });
  } finally {
    if (browser) await browser.close();
    await stack.stop();
  }
  console.log(`screenshots in ${screenshots}`);
  console.log(`${results.passed} passed, ${results.failed} failed`);
  return results.failed === 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
