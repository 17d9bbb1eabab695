// The administration page at /_/ in a real browser: Debian's chromium, driven by playwright-core,
// against `tovrane serve` with a fresh data directory and tools/departures-sim (started by
// admin_stack.py, which makes two administrators with `tovrane admin create`). It signs in, creates
// the cache collections with the one-click preset, makes a lookup and finds its cached record in
// the records view, makes a failed request and finds it in the log view, edits the settings, makes
// a backup and signs out. Around that it tries what an operator meets beside the main paths:
// empty lists, the keyboard alone, a change made meanwhile in another tab, answers that come
// late, a session that ends while the page is open, and long names in a phone-sized window.
// Screenshots go to build/screenshots/admin-*.png.
//
// Environment: TOVRANE_BIN (the built binary), TOVRANE_SOURCE_DIR (the repository), CHROMIUM
// (a browser other than the chromium on PATH).
import { mkdirSync } from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import {
  ensureModules, findChromium, screenshots, simControl, startStack, WAIT_MS,
} from "./support.mjs";

// Clicks `refresh` until `locator` shows up: the cache write and the request log are written in
// the background, a moment after the answer.
async function refreshUntilVisible(page, refresh, locator) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if ((await locator.count()) > 0) return;
    if (Date.now() > deadline) throw new Error(`not shown after refreshing: ${locator}`);
    await page.waitForTimeout(250);
    await refresh.click();
  }
}

const results = { passed: 0, failed: 0 };
let stopAfterFailure = false;
async function check(name, body) {
  if (stopAfterFailure) {
    results.failed += 1;
    console.log(`not ok - ${name} # skipped after an earlier failure`);
    return;
  }
  try {
    await body();
    results.passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    results.failed += 1;
    stopAfterFailure = true;  // each step builds on the one before
    console.log(`not ok - ${name}\n  ${String(error.stack || error).replace(/\n/g, "\n  ")}`);
  }
}

async function main() {
  ensureModules();
  const { chromium } = await import("playwright-core");
  const executablePath = findChromium();
  mkdirSync(screenshots, { recursive: true });

  const stack = startStack("admin_stack.py");
  let browser;
  try {
    const { url, sim, email, password, otherEmail, otherPassword } = await stack.ready;
    const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
    browser = await chromium.launch({ executablePath, headless: true, args: isRoot ? ["--no-sandbox"] : [] });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    // The page asks before deleting; the test agrees.
    page.on("dialog", (dialog) => dialog.accept());
    const shot = (name) => page.screenshot({ path: path.join(screenshots, `admin-${name}.png`), fullPage: true });
    // What another tab or operator does meanwhile: an API call with the page's own session.
    const adminCall = (method, path, body) => page.evaluate(async ([method, path, body]) => {
      const answer = await fetch(path, { method, body: body === undefined ? undefined : JSON.stringify(body),
        headers: { Authorization: sessionStorage.getItem("tovraneToken"), "Content-Type": "application/json" } });
      return { status: answer.status, data: await answer.json().catch(() => null) };
    }, [method, path, body]);
    const collectionRow = (name) => page.locator("#collections-table tbody tr").filter({ has: page.locator("td:first-child", { hasText: new RegExp(`^${name}$`) }) });

    await check("/_ leads to the sign-in form; a wrong password is refused there", async () => {
      await page.goto(`${url}_`);
      assert.match(page.url(), /\/_\/$/);
      await page.locator("#signin-email").fill(email);
      await page.locator("#signin-password").fill("not the password");
      await page.getByRole("button", { name: "Sign in" }).click();
      const error = page.locator("#signin-error");
      await error.filter({ hasText: /\S/ }).waitFor({ timeout: WAIT_MS });
      assert.ok(await page.locator("#app").isHidden(), "not signed in");
      await shot("signin-error");
    });

    await check("signing in shows the collections with the host's users", async () => {
      await page.locator("#signin-password").fill(password);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.locator("#app").waitFor({ state: "visible", timeout: WAIT_MS });
      assert.equal(await page.locator("#who").innerText(), email);
      await collectionRow("users").waitFor({ timeout: WAIT_MS });
      assert.equal(await collectionRow("trains").count(), 0);
    });

    await check("the preset creates trains and tovrane as the cache needs them", async () => {
      await page.getByRole("button", { name: /Create cache collections/ }).click();
      await page.locator("#preset-notice", { hasText: "Created trains and tovrane." }).waitFor({ timeout: WAIT_MS });
      await collectionRow("tovrane").waitFor({ timeout: WAIT_MS });
      const cells = async (name) => collectionRow(name).locator("td").allInnerTexts();
      const trains = await cells("trains");
      assert.equal(trains[1], "base");
      assert.equal(trains[2], "from: text, to: text, body: text, ts: number, hash: text");
      assert.equal(trains[3], "(hash)", "a non-unique index on hash");
      const tovrane = await cells("tovrane");
      assert.equal(tovrane[2], "hash: text, body: text, ts: number");
      assert.equal(tovrane[3], "(hash)");
      await shot("collections");
      // A second click changes nothing and says so.
      await page.getByRole("button", { name: /Create cache collections/ }).click();
      await page.locator("#preset-notice", { hasText: "trains and tovrane exist already." }).waitFor({ timeout: WAIT_MS });
      assert.equal(await collectionRow("trains").count(), 1);
    });

    await check("an empty collection and the empty backup list say so, without an error", async () => {
      await collectionRow("trains").click();
      await page.locator("#records-table tbody td", { hasText: "No records." }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#records-count").innerText(), "0 records");
      assert.equal(await page.locator("#page-info").innerText(), "Page 1 of 1");
      assert.equal(await page.locator("#records-error").innerText(), "");
      await page.getByRole("button", { name: "Settings" }).click();
      await page.locator("#backups-table tbody td", { hasText: "No backups yet." }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#backups-error").innerText(), "");
      await page.getByRole("button", { name: "Collections" }).click();
    });

    await check("a collection is made with the form, changed and deleted", async () => {
      await page.locator("#create-name").fill("notes");
      const rows = page.locator("#create-fields .field-row");
      await rows.nth(0).locator(".field-name").fill("title");
      await rows.nth(0).locator(".field-index").selectOption("index");
      await page.getByRole("button", { name: "Add field" }).click();
      await rows.nth(1).locator(".field-name").fill("n");
      await rows.nth(1).locator(".field-type").selectOption("number");
      await page.getByRole("button", { name: "Create collection" }).click();
      await page.locator("#create-notice", { hasText: "Created notes." }).waitFor({ timeout: WAIT_MS });
      await collectionRow("notes").waitFor({ timeout: WAIT_MS });
      assert.deepEqual((await collectionRow("notes").locator("td").allInnerTexts()).slice(1, 4),
        ["base", "title: text, n: number", "(title)"]);
      // A bad name is refused in the form, nothing changes.
      await collectionRow("notes").getByRole("button", { name: "Edit" }).click();
      await page.locator("#form-title", { hasText: "Change collection notes" }).waitFor();
      await rows.nth(0).locator(".field-name").fill("id");
      await page.getByRole("button", { name: "Save changes" }).click();
      await page.locator("#create-error").filter({ hasText: /\S/ }).waitFor({ timeout: WAIT_MS });
      // Clearing an existing field's name does not drop the field and its values unasked.
      await rows.nth(0).locator(".field-name").fill("title");
      await rows.nth(1).locator(".field-name").fill("");
      await page.getByRole("button", { name: "Save changes" }).click();
      await page.locator("#create-error", { hasText: /needs a name/ }).waitFor({ timeout: WAIT_MS });
      assert.deepEqual((await collectionRow("notes").locator("td").allInnerTexts()).slice(1, 4),
        ["base", "title: text, n: number", "(title)"]);
      // Rename the collection and a field, add one, remove one.
      await page.locator("#create-name").fill("memos");
      await rows.nth(0).locator(".field-name").fill("heading");
      await rows.nth(1).getByRole("button", { name: "Remove" }).click();
      await page.getByRole("button", { name: "Add field" }).click();
      await rows.nth(1).locator(".field-name").fill("done");
      await rows.nth(1).locator(".field-type").selectOption("bool");
      await page.getByRole("button", { name: "Save changes" }).click();
      await page.locator("#create-notice", { hasText: "Saved memos." }).waitFor({ timeout: WAIT_MS });
      await collectionRow("memos").waitFor({ timeout: WAIT_MS });
      assert.deepEqual((await collectionRow("memos").locator("td").allInnerTexts()).slice(1, 4),
        ["base", "heading: text, done: bool", "(heading)"]);
      assert.equal(await collectionRow("notes").count(), 0);
      assert.equal(await page.locator("#form-title").innerText(), "New collection");
      // Another tab adds a field while this form is open: saving the older form would drop it.
      await collectionRow("memos").getByRole("button", { name: "Edit" }).click();
      const memos = (await adminCall("GET", "/api/collections/memos")).data;
      const added = await adminCall("PATCH", "/api/collections/memos", { fields: [...memos.fields, { name: "extra", type: "text" }] });
      assert.equal(added.status, 200);
      await rows.nth(0).locator(".field-name").fill("title");
      await page.getByRole("button", { name: "Save changes" }).click();
      await page.locator("#create-error", { hasText: /changed elsewhere/ }).waitFor({ timeout: WAIT_MS });
      const after = (await adminCall("GET", "/api/collections/memos")).data;
      assert.deepEqual(after.fields.map((f) => f.name), ["heading", "done", "extra"]);
      await page.getByRole("button", { name: "Cancel" }).click();
      await collectionRow("memos").getByRole("button", { name: "Delete" }).click();
      await collectionRow("memos").waitFor({ state: "detached", timeout: WAIT_MS });
    });

    await check("a change in the form keeps the indexes that it does not show", async () => {
      const made = await adminCall("POST", "/api/collections", { name: "coded", fields: [{ name: "code", type: "text" }],
        indexes: [{ fields: ["created"] }, { fields: ["code", "created"], unique: true }] });
      assert.equal(made.status, 200);
      await page.getByRole("button", { name: "Collections", exact: true }).click();
      await collectionRow("coded").getByRole("button", { name: "Edit" }).click();
      await page.locator("#create-fields .field-row .field-name").first().fill("key");
      await page.getByRole("button", { name: "Save changes" }).click();
      await page.locator("#create-notice", { hasText: "Saved coded." }).waitFor({ timeout: WAIT_MS });
      const coded = (await adminCall("GET", "/api/collections/coded")).data;
      assert.deepEqual(coded.indexes.map((i) => [i.fields, i.unique]), [[["created"], false], [["key", "created"], true]]);
      await collectionRow("coded").getByRole("button", { name: "Delete" }).click();
      await collectionRow("coded").waitFor({ state: "detached", timeout: WAIT_MS });
    });

    await check("a lookup's cached record appears in the records view and opens", async () => {
      for (const [from, to] of [["PAD", "RDG"], ["KGX", "YRK"]]) {
        const answer = await fetch(`${url}getnexttovrane?from=${from}&to=${to}`);
        assert.equal(answer.status, 200, `lookup ${from} ${to}`);
      }
      await collectionRow("tovrane").click();
      await page.locator("#view-records").waitFor({ state: "visible" });
      assert.equal(await page.locator("#records-title").innerText(), "tovrane");
      const cached = page.locator("#records-table tbody tr").filter({ hasText: "PADRDG" });
      await refreshUntilVisible(page, page.locator("#records-refresh"), cached);
      await refreshUntilVisible(page, page.locator("#records-refresh"),
        page.locator("#records-table tbody tr").filter({ hasText: "KGXYRK" }));
      const headers = await page.locator("#records-table thead th").allInnerTexts();
      assert.deepEqual(headers, ["id", "hash", "body", "ts", "created", "updated"]);
      await cached.click();
      await page.locator("#record-detail").waitFor({ state: "visible" });
      const detail = page.locator("#record-fields");
      await detail.locator("th", { hasText: /^hash$/ }).waitFor({ timeout: WAIT_MS });
      const text = await detail.innerText();
      assert.match(text, /hash\s+PADRDG/);
      assert.match(text, /body\s+\{"sta":/, "the stored NextTrain answer");
      await shot("records");
    });

    await check("records sort by a column both ways and page", async () => {
      const hashes = () => page.locator("#records-table tbody tr td:nth-child(2)").allInnerTexts();
      await page.locator("#records-table thead th", { hasText: /^hash/ }).click();
      await page.locator("#records-table thead th[aria-sort=ascending]", { hasText: /^hash/ }).waitFor();
      await page.waitForFunction(() => document.querySelector("#records-table tbody tr td:nth-child(2)")?.textContent === "KGXYRK");
      assert.deepEqual(await hashes(), ["KGXYRK", "PADRDG"]);
      await page.locator("#records-table thead th", { hasText: /^hash/ }).click();
      await page.locator("#records-table thead th[aria-sort=descending]", { hasText: /^hash/ }).waitFor();
      await page.waitForFunction(() => document.querySelector("#records-table tbody tr td:nth-child(2)")?.textContent === "PADRDG");
      assert.deepEqual(await hashes(), ["PADRDG", "KGXYRK"]);
      assert.equal(await page.locator("#page-info").innerText(), "Page 1 of 1");
      assert.ok(await page.locator("#next").isDisabled());
    });

    await check("the detail shows the record picked last, whichever answer comes last", async () => {
      const rows = page.locator("#records-table tbody tr");
      const slowId = await rows.filter({ hasText: "PADRDG" }).getAttribute("data-id");
      let release, arrived;
      const held = new Promise((resolve) => { release = resolve; });
      const asked = new Promise((resolve) => { arrived = resolve; });
      await page.route(`**/records/${slowId}`, async (route) => { arrived(); await held; await route.continue(); });
      try {
        await rows.filter({ hasText: "PADRDG" }).click();
        await asked;
        await rows.filter({ hasText: "KGXYRK" }).click();
        await page.locator("#record-fields td", { hasText: /^KGXYRK$/ }).waitFor({ timeout: WAIT_MS });
        const finished = page.waitForEvent("requestfinished", (request) => request.url().endsWith(`/records/${slowId}`));
        release();
        await finished;
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
      } finally {
        await page.unroute(`**/records/${slowId}`);
      }
      assert.match(await page.locator("#record-title").innerText(), /^Record /);
      assert.equal(await page.locator("#record-fields td", { hasText: /^PADRDG$/ }).count(), 0, "the older answer is not shown");
      await page.locator("#record-fields td", { hasText: /^KGXYRK$/ }).waitFor();
    });

    await check("a record is deleted from its detail view", async () => {
      await page.locator("#records-table tbody tr").filter({ hasText: "KGXYRK" }).click();
      await page.locator("#record-title", { hasText: /^Record / }).waitFor();
      await page.locator("#record-fields th", { hasText: /^hash$/ }).waitFor({ timeout: WAIT_MS });
      await page.getByRole("button", { name: "Delete record" }).click();
      await page.locator("#records-count", { hasText: /^1 record$/ }).waitFor({ timeout: WAIT_MS });
      assert.ok(await page.locator("#record-detail").isHidden());
      assert.equal(await page.locator("#records-table tbody tr").filter({ hasText: "KGXYRK" }).count(), 0);
    });

    await check("the records shown are those of the collection opened last, whichever answer comes last", async () => {
      let release, arrived, heldUrl;
      const held = new Promise((resolve) => { release = resolve; });
      const asked = new Promise((resolve) => { arrived = resolve; });
      await page.route("**/api/collections/*/records?*", async (route) => {
        if (heldUrl === undefined) { heldUrl = route.request().url(); arrived(); await held; }
        await route.continue();
      });
      try {
        await page.getByRole("button", { name: "Collections", exact: true }).click();
        await collectionRow("tovrane").click();
        await asked;
        await page.getByRole("button", { name: "Collections", exact: true }).click();
        await collectionRow("trains").click();
        await page.locator("#records-table tbody td", { hasText: "No records." }).waitFor({ timeout: WAIT_MS });
        const finished = page.waitForEvent("requestfinished", (request) => request.url() === heldUrl);
        release();
        await finished;
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
      } finally {
        await page.unroute("**/api/collections/*/records?*");
      }
      assert.equal(await page.locator("#records-title").innerText(), "trains");
      assert.equal(await page.locator("#records-count").innerText(), "0 records");
      assert.equal(await page.locator("#records-table tbody tr").filter({ hasText: "PADRDG" }).count(), 0);
    });

    await check("deleting the only record of the last page shows the page before it", async () => {
      // Eleven records, ten to a page.
      await adminCall("POST", "/api/collections", { name: "paged", fields: [{ name: "n", type: "number" }] });
      for (let n = 1; n <= 11; n++) await adminCall("POST", "/api/collections/paged/records", { n });
      await page.getByRole("button", { name: "Collections", exact: true }).click();
      await collectionRow("paged").click();
      await page.locator("#per-page").selectOption("10");
      await page.locator("#page-info", { hasText: "Page 1 of 2" }).waitFor({ timeout: WAIT_MS });
      await page.getByRole("button", { name: "Next" }).click();
      await page.locator("#page-info", { hasText: "Page 2 of 2" }).waitFor({ timeout: WAIT_MS });
      await page.locator("#records-table tbody tr").first().click();
      await page.locator("#record-fields th", { hasText: /^n$/ }).waitFor({ timeout: WAIT_MS });
      await page.getByRole("button", { name: "Delete record" }).click();
      await page.locator("#records-count", { hasText: /^10 records$/ }).waitFor({ timeout: WAIT_MS });
      await page.locator("#page-info", { hasText: "Page 1 of 1" }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#records-table tbody tr").count(), 10);
      assert.ok(await page.locator("#next").isDisabled());
    });

    await check("a record picked below the fold brings its detail into view", async () => {
      try {
        for (const [width, height] of [[1280, 420], [390, 844]]) {
          await page.setViewportSize({ width, height });
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.locator("#records-table tbody tr").last().click();
          await page.locator("#record-fields th", { hasText: /^n$/ }).waitFor({ timeout: WAIT_MS });
          // Its heading shows, below the header that stays at the top of the window.
          const [top, header] = await page.evaluate(() => [
            document.querySelector("#record-title").getBoundingClientRect().top,
            document.querySelector("header").getBoundingClientRect().bottom]);
          assert.ok(top >= header && top < height, `${width}x${height}: the heading is at ${top}, the header ends at ${header}`);
        }
      } finally {
        await page.setViewportSize({ width: 1280, height: 860 });
      }
    });

    await check("deleting a record or a collection that another tab deleted first says so", async () => {
      // The record's detail is open when it goes; then its collection, still listed here, goes.
      const first = page.locator("#records-table tbody tr").first();
      const id = await first.getAttribute("data-id");
      await first.click();
      await page.locator("#record-fields th", { hasText: /^n$/ }).waitFor({ timeout: WAIT_MS });
      assert.equal((await adminCall("DELETE", `/api/collections/paged/records/${id}`)).status, 204);
      await page.getByRole("button", { name: "Delete record" }).click();
      await page.locator("#records-count", { hasText: /^9 records$/ }).waitFor({ timeout: WAIT_MS });
      assert.ok(await page.locator("#record-detail").isHidden());
      assert.equal(await page.locator(`#records-table tbody tr[data-id="${id}"]`).count(), 0);
      assert.match(await page.locator("#records-error").innerText(), /deleted elsewhere/);
      await page.locator("#per-page").selectOption("30");
      await page.getByRole("button", { name: "Collections", exact: true }).click();
      await collectionRow("paged").waitFor({ timeout: WAIT_MS });
      assert.equal((await adminCall("DELETE", "/api/collections/paged")).status, 204);
      await collectionRow("paged").getByRole("button", { name: "Delete" }).click();
      await collectionRow("paged").waitFor({ state: "detached", timeout: WAIT_MS });
      assert.match(await page.locator("#collections-error").innerText(), /deleted elsewhere/);
    });

    await check("a failed request shows in the log with its attributes", async () => {
      await simControl(sim, "fault?mode=status%3D500&mode=body%3Doops");
      try {
        const answer = await fetch(`${url}getnexttovrane?from=BRI&to=OXF`, { headers: { "User-Agent": "admin-browser-test" } });
        assert.equal(answer.status, 502);
      } finally {
        await simControl(sim, "reset");
      }
      await page.getByRole("button", { name: "Logs" }).click();
      await page.locator("#view-logs").waitFor({ state: "visible" });
      const entry = page.locator("#logs-table tbody tr").filter({ hasText: "/getnexttovrane?from=BRI&to=OXF" });
      await refreshUntilVisible(page, page.locator("#logs-refresh"), entry);
      const cells = await entry.first().locator("td").allInnerTexts();
      assert.equal(cells[1], "502");
      assert.equal(cells[2], "GET");
      await entry.first().click();
      const attrs = page.locator("#log-attrs");
      await attrs.waitFor({ state: "visible" });
      const text = await attrs.innerText();
      for (const pattern of [/status\s+502/, /method\s+GET/, /url\s+\/getnexttovrane\?from=BRI&to=OXF/, /userAgent\s+admin-browser-test/, /auth\s+guest/, /remoteIp\s+127\.0\.0\.1/]) {
        assert.match(text, pattern);
      }
      await shot("logs");
    });

    await check("the keyboard alone opens a collection, sorts it, opens a record and a log entry", async () => {
      const focusAndPress = async (locator, key) => {
        await locator.focus();
        assert.ok(await locator.evaluate((node) => node === document.activeElement), `${locator} takes the focus`);
        await page.keyboard.press(key);
      };
      await page.getByRole("button", { name: "Collections" }).click();
      // Enter on a row's own button is that button's: it edits and does not open the records.
      await focusAndPress(collectionRow("tovrane").getByRole("button", { name: "Edit" }), "Enter");
      await page.locator("#form-title", { hasText: "Change collection tovrane" }).waitFor({ timeout: WAIT_MS });
      assert.ok(await page.locator("#view-collections").isVisible());
      await page.getByRole("button", { name: "Cancel" }).click();
      await focusAndPress(collectionRow("tovrane"), "Enter");
      await page.locator("#view-records").waitFor({ state: "visible" });
      await page.locator("#records-table tbody tr").filter({ hasText: "PADRDG" }).waitFor({ timeout: WAIT_MS });
      await focusAndPress(page.locator("#records-table thead th", { hasText: /^ts/ }), "Enter");
      await page.locator("#records-table thead th[aria-sort=ascending]", { hasText: /^ts/ }).waitFor({ timeout: WAIT_MS });
      // The header keeps the focus across the new page, so that a second key turns the order.
      await page.keyboard.press(" ");
      await page.locator("#records-table thead th[aria-sort=descending]", { hasText: /^ts/ }).waitFor({ timeout: WAIT_MS });
      await focusAndPress(page.locator("#records-table tbody tr").first(), "Enter");
      await page.locator("#record-fields th", { hasText: /^hash$/ }).waitFor({ timeout: WAIT_MS });
      await page.getByRole("button", { name: "Logs" }).click();
      await page.locator("#log-close").click();
      await page.locator("#log-detail").waitFor({ state: "hidden" });
      await focusAndPress(page.locator("#logs-table tbody tr").first(), " ");
      await page.locator("#log-detail").waitFor({ state: "visible", timeout: WAIT_MS });
    });

    await check("settings: a bad schedule is refused where it is typed; a good one is saved", async () => {
      await page.getByRole("button", { name: "Settings" }).click();
      await page.locator("#s-max-days").waitFor({ state: "visible" });
      await page.waitForFunction(() => document.querySelector("#s-max-days").value !== "");
      assert.equal(await page.locator("#s-max-days").inputValue(), "5");
      await page.locator("#s-cron").fill("every night");
      await page.getByRole("button", { name: "Save settings" }).click();
      await page.locator("#settings-error").filter({ hasText: /\S/ }).waitFor({ timeout: WAIT_MS });
      await page.locator("#s-cron").fill("0 3 * * *");
      await page.locator("#s-max-days").fill("7");
      await page.getByRole("button", { name: "Save settings" }).click();
      await page.locator("#settings-saved", { hasText: "Saved." }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#settings-error").innerText(), "");
      // Read back after leaving and coming back.
      await page.getByRole("button", { name: "Logs" }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      await page.waitForFunction(() => document.querySelector("#s-cron").value === "0 3 * * *");
      assert.equal(await page.locator("#s-max-days").inputValue(), "7");
      // Another tab changes the backups kept meanwhile: saving the days here leaves that change.
      assert.equal((await adminCall("PATCH", "/api/settings", { backups: { maxKeep: 9 } })).status, 200);
      await page.locator("#s-max-days").fill("8");
      await page.getByRole("button", { name: "Save settings" }).click();
      await page.locator("#settings-saved", { hasText: "Saved." }).waitFor({ timeout: WAIT_MS });
      const saved = (await adminCall("GET", "/api/settings")).data;
      assert.deepEqual([saved.logs.maxDays, saved.backups.maxKeep, saved.backups.cron], [8, 9, "0 3 * * *"]);
      assert.equal(await page.locator("#s-max-keep").inputValue(), "9", "the form shows what was saved");
    });

    await check("a backup is made on demand and listed", async () => {
      await page.getByRole("button", { name: "Back up now" }).click();
      await page.locator("#backups-notice", { hasText: /^Made data_\d{8}T\d{6}Z\.db\.$/ }).waitFor({ timeout: WAIT_MS });
      await page.locator("#backups-table tbody tr td", { hasText: /^data_\d{8}T\d{6}Z\.db$/ }).first().waitFor({ timeout: WAIT_MS });
      await shot("settings");
    });

    await check("a phone-sized window needs no sideways scrolling of the page", async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await page.getByRole("button", { name: "Collections" }).click();
      await collectionRow("trains").waitFor({ timeout: WAIT_MS });
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `the page is ${width}px wide`);
      await shot("phone");
      await page.setViewportSize({ width: 1280, height: 860 });
    });

    await check("a session that ends while the page is open leads back to sign-in, ready for the password", async () => {
      // A token the server no longer takes, as after it expired or the password changed.
      await page.evaluate(() => { state.token = state.token.slice(0, -4) + "AAAA"; });
      await page.getByRole("button", { name: "Logs" }).click();
      await page.locator("#signin").waitFor({ state: "visible", timeout: WAIT_MS });
      assert.match(await page.locator("#signin-error").innerText(), /session has ended/);
      assert.equal(await page.locator("#signin-email").inputValue(), email);
      assert.equal(await page.evaluate(() => document.activeElement.id), "signin-password");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("tovraneToken")), null);
      await page.keyboard.type(password);
      await page.keyboard.press("Enter");
      await page.locator("#app").waitFor({ state: "visible", timeout: WAIT_MS });
    });

    await check("a refusal of the ended session's last request does not end the new session", async () => {
      // The settings and the backups are asked for together; the backups' answer comes last,
      // after signing in again.
      let release, arrived, heldUrl;
      const held = new Promise((resolve) => { release = resolve; });
      const asked = new Promise((resolve) => { arrived = resolve; });
      await page.route("**/api/backups", async (route) => {
        if (heldUrl === undefined) { heldUrl = route.request().url(); arrived(); await held; }
        await route.continue();
      });
      try {
        await page.evaluate(() => { state.token = state.token.slice(0, -4) + "AAAA"; });
        await page.getByRole("button", { name: "Settings" }).click();
        await asked;
        await page.locator("#signin").waitFor({ state: "visible", timeout: WAIT_MS });
        await page.locator("#signin-password").fill(password);
        await page.getByRole("button", { name: "Sign in" }).click();
        await page.locator("#app").waitFor({ state: "visible", timeout: WAIT_MS });
        const finished = page.waitForEvent("requestfinished", (request) => request.url() === heldUrl);
        release();
        await finished;
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
      } finally {
        await page.unroute("**/api/backups");
      }
      assert.ok(await page.locator("#app").isVisible(), "still signed in");
      assert.notEqual(await page.evaluate(() => sessionStorage.getItem("tovraneToken")), null);
    });

    await check("signing out returns to the sign-in form, also after a reload", async () => {
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.locator("#signin").waitFor({ state: "visible" });
      assert.ok(await page.locator("#app").isHidden());
      await page.reload();
      await page.locator("#signin").waitFor({ state: "visible" });
      assert.ok(await page.locator("#app").isHidden());
    });

    await check("an administrator whose email holds letters beyond ASCII signs in", async () => {
      await page.locator("#signin-email").fill(otherEmail);
      await page.locator("#signin-password").fill(otherPassword);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.locator("#app").waitFor({ state: "visible", timeout: WAIT_MS });
      assert.equal(await page.locator("#who").innerText(), otherEmail);
    });

    await check("more collections than one answer holds are all listed", async () => {
      // The API lists at most 500 at a time; trains, tovrane and users are there already.
      const made = await page.evaluate(async () => {
        const headers = { Authorization: sessionStorage.getItem("tovraneToken"), "Content-Type": "application/json" };
        const make = (n) => fetch("/api/collections", { method: "POST", headers, body: JSON.stringify({ name: `many_${n}` }) });
        const statuses = [];
        for (let n = 0; n < 500; n += 20) {
          statuses.push(...(await Promise.all(Array.from({ length: 20 }, (_, i) => make(n + i)))).map((a) => a.status));
        }
        return statuses.filter((status) => status === 200).length;
      });
      assert.equal(made, 500);
      await page.getByRole("button", { name: "Collections", exact: true }).click();
      await collectionRow("many_499").waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#collections-table tbody tr").count(), 503);
      // The preset finds its two among them all.
      await page.getByRole("button", { name: /Create cache collections/ }).click();
      await page.locator("#preset-notice", { hasText: "trains and tovrane exist already." }).waitFor({ timeout: WAIT_MS });
      assert.equal(await page.locator("#preset-error").innerText(), "");
      for (let n = 0; n < 500; n++) assert.equal((await adminCall("DELETE", `/api/collections/many_${n}`)).status, 204);
    });

    await check("a long email and a long collection name fit a phone-sized window", async () => {
      const fits = async (where) => {
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= 390, `${where}: the page is ${width}px wide`);
      };
      await page.setViewportSize({ width: 390, height: 844 });
      await fits("signed in with a long email");
      const long = "a_collection_named_as_long_as_the_host_allows_" + "x".repeat(18);
      await page.locator("#create-name").fill(long);
      await page.locator("#create-fields .field-row .field-name").first().fill("note");
      await page.getByRole("button", { name: "Create collection" }).click();
      await page.locator("#create-notice", { hasText: `Created ${long}.` }).waitFor({ timeout: WAIT_MS });
      await fits("the notice of a new collection");
      await collectionRow(long).getByRole("button", { name: "Edit" }).click();
      await page.locator("#form-title", { hasText: long }).waitFor();
      await fits("the form changing it");
      await page.getByRole("button", { name: "Cancel" }).click();
      await collectionRow(long).click();
      await page.locator("#records-title", { hasText: long }).waitFor();
      await page.locator("#records-table tbody td", { hasText: "No records." }).waitFor({ timeout: WAIT_MS });
      await fits("its records");
      await shot("phone-long-names");
      await page.getByRole("button", { name: "Collections", exact: true }).click();
      await collectionRow(long).getByRole("button", { name: "Delete" }).click();
      await collectionRow(long).waitFor({ state: "detached", timeout: WAIT_MS });
      await page.setViewportSize({ width: 1280, height: 860 });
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
