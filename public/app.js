// The departure-board page: reads two station codes, asks the service for the next train and
// the board, and refreshes both every minute. Station codes live in the URL (?from=&to=) so a
// board can be bookmarked.
const REFRESH_MS = 60_000;
const CLOCK = /^\d{1,2}:\d{2}$/;
const $ = (id) => document.getElementById(id);
const form = $("stations");
const fromInput = $("from");
const toInput = $("to");
let timer = null;
// The pair the page shows and refreshes, fixed when a search starts: editing the fields without
// asking again must not change what the minute's refresh looks up.
let asked = null;
// Counts the lookups started; only the answers of the latest one are shown, so that a slow
// answer for an earlier search or refresh never replaces a later one.
let latest = 0;

// Station codes are letters only, whether typed or taken from the URL.
const letters = (text) => text.toUpperCase().replace(/[^A-Z]/g, "");

function upper(input) {
  const at = input.selectionStart;
  input.value = letters(input.value);
  if (at !== null) input.setSelectionRange(at, at);
}
for (const input of [fromInput, toInput]) input.addEventListener("input", () => upper(input));

function showMessage(text, isError) {
  const box = $("message");
  box.textContent = text;
  box.classList.toggle("error", Boolean(isError));
  box.hidden = !text;
}

// Fetches a lookup and returns {kind: "ok"|"wait"|"error", data|text}.
async function lookup(path, from, to) {
  const url = `${path}?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`;
  let response;
  try {
    response = await fetch(url, { headers: { Accept: "application/json" } });
  } catch {
    return { kind: "error", text: "The service cannot be reached. Check your connection." };
  }
  let text;
  try {
    text = await response.text();
  } catch {
    return { kind: "error", text: "The service cannot be reached. Check your connection." };
  }
  if (response.status === 202) return { kind: "wait" };
  if (!response.ok) {
    let message = `The service answered ${response.status}.`;
    try {
      const body = JSON.parse(text);
      if (body && typeof body.message === "string") message = body.message;
    } catch { /* not a JSON error answer */ }
    if (response.status === 502 || response.status === 504) {
      message = "The departures service is not answering right now. The page tries again every minute.";
    }
    return { kind: "error", text: message };
  }
  if (text.trim() === "") return { kind: "ok", data: null };
  try {
    return { kind: "ok", data: JSON.parse(text) };
  } catch {
    return { kind: "error", text: "The departures service sent an answer that cannot be read." };
  }
}

function statusOf(expected, cancelled) {
  const e = (expected || "").trim();
  if (cancelled || /cancel/i.test(e)) return { text: "Cancelled", cls: "bad" };
  if (/^on time$/i.test(e)) return { text: "On time", cls: "ok" };
  if (/delay/i.test(e) || CLOCK.test(e)) return { text: "Delayed", cls: "late" };
  if (e === "No Service") return { text: "No service", cls: "bad" };
  return { text: e || "—", cls: "" };
}

// The expected slot always holds a time (or a dash): the words go in the badge beside the title.
function renderNext(result) {
  const card = $("next");
  if (result.kind !== "ok" || !result.data) { card.hidden = true; return; }
  const sta = String(result.data.sta ?? "").trim();
  const eta = String(result.data.eta ?? "").trim();
  const badge = $("next-status");
  const none = sta === "No Service" && eta === "No Service";
  $("next-times").hidden = none;
  $("next-none").hidden = !none;
  let status;
  let expected = "—";
  if (none) {
    status = { text: "No service", cls: "bad" };
  } else if (CLOCK.test(eta)) {
    expected = eta;
    status = eta === sta ? { text: "On time", cls: "ok" } : { text: "Delayed", cls: "late" };
  } else {
    status = statusOf(eta, false);
    if (status.cls === "ok") expected = sta;
  }
  $("next-sta").textContent = sta || "--:--";
  $("next-eta").textContent = expected;
  badge.textContent = status.text;
  badge.className = `badge ${status.cls}`;
  badge.hidden = !status.text || status.text === "—";
  card.hidden = false;
}

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}

function renderBoard(result) {
  const card = $("board");
  if (result.kind !== "ok") { card.hidden = true; return; }
  const board = result.data || {};
  const departures = Array.isArray(board.departures) ? board.departures : [];
  const rows = $("board-rows");
  rows.replaceChildren();
  for (const departure of departures.slice(0, 10)) {
    const s = (departure && departure.service) || {};
    const destination = Array.isArray(s.destination)
      ? s.destination.map((d) => d && d.locationName).filter(Boolean).join(" & ") : "";
    const expected = s.etd || s.eta || "";
    const status = statusOf(expected, s.isCancelled);
    const row = document.createElement("tr");
    cell(row, s.std || s.sta || "");
    cell(row, destination || "—", "dest");
    cell(row, s.platform || "—");
    cell(row, status.cls === "bad" ? "Cancelled" : expected || "—", status.cls);
    cell(row, s.operator || "");
    rows.appendChild(row);
  }
  $("board-location").textContent = board.locationName
    ? `${board.locationName}${board.filterLocationName ? ` → ${board.filterLocationName}` : ""}` : "";
  $("board-empty").hidden = departures.length > 0;
  $("board-table").hidden = departures.length === 0;
  card.hidden = false;
}

async function refresh() {
  const { from, to } = asked;
  const mine = ++latest;
  const [next, board] = await Promise.all([
    lookup("/getnexttovrane", from, to),
    lookup("/gettrains", from, to),
  ]);
  if (mine !== latest) return;
  renderNext(next);
  renderBoard(board);
  const failure = [next, board].find((r) => r.kind === "error");
  if (failure) showMessage(failure.text, true);
  else if (next.kind === "wait" || board.kind === "wait") showMessage("Enter both stations.", false);
  else showMessage("", false);
  const now = new Date();
  const clock = now.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit",
                                             hourCycle: "h23" });
  $("updated").textContent = `Last updated ${clock}`;
}

function start() {
  const from = fromInput.value;
  const to = toInput.value;
  const params = new URLSearchParams({ from, to });
  history.replaceState(null, "", `?${params}`);
  clearInterval(timer);
  if (!asked || asked.from !== from || asked.to !== to) {
    // The cards name no stations: those of the last pair must not stand under the new search.
    $("next").hidden = true;
    $("board").hidden = true;
    $("updated").textContent = "";
  }
  asked = { from, to };
  showMessage(`Looking up trains from ${from} to ${to}…`, false);
  refresh();
  timer = setInterval(refresh, REFRESH_MS);
}

form.addEventListener("submit", (event) => {
  event.preventDefault();
  upper(fromInput);
  upper(toInput);
  if (fromInput.value.length !== 3 || toInput.value.length !== 3) {
    showMessage("Enter two three-letter station codes.", true);
    return;
  }
  start();
});

$("swap").addEventListener("click", () => {
  [fromInput.value, toInput.value] = [toInput.value, fromInput.value];
  if (fromInput.value.length === 3 && toInput.value.length === 3) start();
});

const initial = new URLSearchParams(location.search);
fromInput.value = letters(initial.get("from") || "").slice(0, 3);
toInput.value = letters(initial.get("to") || "").slice(0, 3);
if (fromInput.value.length === 3 && toInput.value.length === 3) start();
