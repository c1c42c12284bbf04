// The served page where UDP does not pass (a network that lets only TCP through, an
// SSH tunnel): nftables drops every UDP packet sent in the test's network namespace,
// the browser's and serve's alike, so WebRTC can set up its session over HTTP but no
// media nor connectivity check arrives. The page shows the card's picture within 2 s
// of being opened, over MJPEG, and keeps trying WebRTC behind it: once UDP passes
// again, WebRTC takes MJPEG's place, one picture shown all along.
//   node no_udp_test.mjs URL strict|print
// print (a sanitized build, several times slower): the time to the first picture is
// printed, not held to its bound.
import { chromium } from "playwright-core";
import { spawnSync } from "node:child_process";

const [url, timing] = process.argv.slice(2);
const strict = timing !== "print";
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 10000) {
  let value;
  for (const end = Date.now() + ms; Date.now() < end; await sleep(25)) if ((value = await check())) break;
  return value;
}
function nft(...args) {
  const run = spawnSync("nft", args, { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`nft ${args.join(" ")}: ${run.stderr}`);
}
// Which of the live picture's elements show, and what each has.
const pictures = (page) => page.evaluate(() => {
  const shown = (e) => getComputedStyle(e).display !== "none" && e.getBoundingClientRect().height > 0;
  const img = document.getElementById("live"), video = document.getElementById("video");
  return { img: shown(img) && img.naturalWidth, video: shown(video) && video.videoWidth,
           mode: document.getElementById("mode").textContent };
});

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required"],
});
try {
  nft("add", "table", "inet", "framegrab_test");
  nft("add", "chain", "inet", "framegrab_test", "out", "{ type filter hook output priority 0; }");
  nft("add", "rule", "inet", "framegrab_test", "out", "meta l4proto udp drop");
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  let offers = 0;
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/whep")) offers++; });
  const opened = Date.now();
  await page.goto(url);
  const first = await until(async () => { const p = await pictures(page); return p.img === 720 && !p.video && p; });
  const firstAt = Date.now() - opened;
  if (!first) throw new Error(`no MJPEG picture without UDP: ${JSON.stringify(await pictures(page))}`);
  console.log(`UDP dropped: the picture (MJPEG) ${firstAt} ms after opening the page: "${first.mode}"`);
  if (strict && !(firstAt <= 2000)) fail(`the picture came ${firstAt} ms after opening the page (2000 at most)`);
  // WebRTC cannot play (else the rule let something through and this proves nothing),
  // and is tried again behind MJPEG: the first attempt gives up 10 s after it began,
  // the next comes a second later. MJPEG shows all along.
  const tried = await until(async () => {
    const p = await pictures(page);
    if (p.img !== 720 || p.video || !/MJPEG/.test(p.mode)) return p;
    return offers >= 2 && p;
  }, 15000);
  if (!tried || tried.img !== 720 || tried.video) fail(`without UDP the page shows ${JSON.stringify(tried || await pictures(page))}`);
  if (offers < 2) fail(`the page asked for WebRTC ${offers} times in ${Date.now() - opened} ms without UDP`);

  // UDP passes again: WebRTC plays.
  nft("delete", "table", "inet", "framegrab_test");
  const freed = Date.now();
  const back = await until(async () => { const p = await pictures(page); return p.video === 720 && !p.img && p; }, 20000);
  if (!back || !/WebRTC \(H\.264\)/.test(back.mode)) fail(`UDP back, the page shows ${JSON.stringify(await pictures(page))}`);
  else console.log(`UDP back: WebRTC ${Date.now() - freed} ms later, after ${offers} offers, "${back.mode}"`);
  // MJPEG's stream ended with it: the page is one viewer, over WebRTC.
  let status = "";
  if (!(await until(async () => (status = await page.textContent("#status")).endsWith("| 1 viewer (WebRTC)"), 5000)))
    fail(`the status line says "${status}"`);
  if (process.exitCode !== 1) console.log("PASS");
} catch (e) {
  fail(e.stack || e.message);
} finally {
  spawnSync("nft", ["delete", "table", "inet", "framegrab_test"]);
  await browser.close();
}
