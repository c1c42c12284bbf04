// Control to glass, WebRTC beside MJPEG in one run: serve on the card model (loopback),
// the page open twice in Debian's Chromium (through playwright-core), once playing
// WebRTC (the <video>) and once MJPEG (?mjpeg, the <img>). Each round posts a brightness
// change and times, on each page, the first picture drawn that shows it (the mean luma
// of the picture, drawn small, moving past half the step). Prints one JSON line:
//   {"webrtc_ms": {"median": M, "p90": P, "n": N}, "mjpeg_ms": {...}, "rounds": R}
//   node control_to_glass.mjs FRAMEGRAB_CTL ROUNDS
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";

const [ctl, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 8);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let log = "";
const server = spawn(ctl, ["serve", "--listen", "127.0.0.1:0"],
                     { env: { ...process.env, FRAMEGRAB_CARD: "sim" }, stdio: ["ignore", "ignore", "pipe"] });
server.stderr.on("data", (d) => { log += d; });
let port = 0;
for (const end = Date.now() + 10000; Date.now() < end && !port; await sleep(50)) {
  const m = /on http:\/\/127\.0\.0\.1:([0-9]+)\//.exec(log);
  if (m) port = Number(m[1]);
}
if (!port) { console.error("serve did not start: " + log); process.exit(1); }
const base = `http://127.0.0.1:${port}`;

async function control(brightness) {
  const r = await fetch(base + "/control", { method: "POST", headers: { "Content-Type": "application/json" },
                                            body: JSON.stringify({ brightness }) });
  if (!r.ok) throw new Error(`POST /control answered ${r.status}`);
}

// In the page: every picture the element shows, with when it was drawn (the epoch's
// milliseconds) and its mean luma, drawn at 90 x 71.
function watch(id) {
  const element = document.getElementById(id);
  const canvas = document.createElement("canvas");
  canvas.width = 90; canvas.height = 71;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  window.pictures = [];
  const measure = () => {
    if (!(element.videoWidth || element.naturalWidth)) return;
    context.drawImage(element, 0, 0, 90, 71);
    const d = context.getImageData(0, 0, 90, 71).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
    window.pictures.push({ at: performance.timeOrigin + performance.now(), luma: sum / (d.length / 4) });
    if (window.pictures.length > 2000) window.pictures.splice(0, 1000);
  };
  if (id === "video") {
    const next = () => element.requestVideoFrameCallback(() => { measure(); next(); });
    next();
  } else {
    // An <img> fed by multipart JPEG has no per-picture event: every frame of the page.
    const next = () => requestAnimationFrame(() => { measure(); next(); });
    next();
  }
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required"],
});
const results = { webrtc_ms: [], mjpeg_ms: [] };
try {
  const pages = {};
  for (const [name, path, id] of [["webrtc_ms", "/", "video"], ["mjpeg_ms", "/?mjpeg", "live"]]) {
    const page = await browser.newPage({ viewport: { width: 900, height: 800 } });
    await page.goto(base + path);
    const ready = await page.waitForFunction((i) => {
      const e = document.getElementById(i);
      return e && !e.hidden && (e.videoWidth || e.naturalWidth);
    }, id, { timeout: 15000 }).then(() => true, () => false);
    if (!ready) throw new Error(`${name}: no picture on the page`);
    await page.evaluate(watch, id);
    pages[name] = page;
  }
  await control(64);
  await sleep(1500);
  for (let round = 0; round < rounds; ++round) {
    const level = round % 2 ? 64 : 192;
    const before = {};
    for (const [name, page] of Object.entries(pages))
      before[name] = await page.evaluate(() => window.pictures.length ? window.pictures[window.pictures.length - 1].luma : null);
    const sent = Date.now();
    await control(level);
    await sleep(1500);
    for (const [name, page] of Object.entries(pages)) {
      const pictures = await page.evaluate(() => window.pictures);
      const last = pictures.length ? pictures[pictures.length - 1].luma : null;
      if (before[name] === null || last === null) continue;
      const half = (before[name] + last) / 2;
      const shown = pictures.find((p) => p.at >= sent && (last > before[name] ? p.luma > half : p.luma < half));
      if (shown && Math.abs(last - before[name]) > 10) results[name].push(shown.at - sent);
    }
  }
} finally {
  await browser.close();
  server.kill("SIGTERM");
}
const figures = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return { median: s.length ? s[Math.floor(s.length / 2)] : null, p90: s.length ? s[Math.floor(s.length * 0.9)] : null, n: s.length };
};
console.log(JSON.stringify({ webrtc_ms: figures(results.webrtc_ms), mjpeg_ms: figures(results.mjpeg_ms), rounds }));
