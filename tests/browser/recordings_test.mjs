// The recordings on the served page in a real browser (Debian's Chromium through
// playwright-core): the segments listed by day, one played in the page's <video> at
// 720 x 570 with its picture moving on, a seek within it (the server's byte ranges),
// and recording stopped and started from the page, which follows the recorder.
//   node recordings_test.mjs URL [strict|print]
import { chromium } from "playwright-core";

// timing: strict (the page follows the recorder within a second), or print (a
// sanitized build, several times slower: the times are printed, not held to it).
const [url, timing = "strict"] = process.argv.slice(2);
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 1400 } });
  // Two segments of three seconds: the first is whole.
  await new Promise((r) => setTimeout(r, 7000));
  await page.goto(url);
  await page.waitForSelector("#recordings:not([hidden])", { timeout: 10000 });
  await page.waitForFunction(() => document.querySelectorAll("#days button.segment").length >= 2, null, { timeout: 15000 });
  const day = await page.textContent("#days summary");
  const today = new Date().toISOString().slice(0, 10);
  if (!day.startsWith(today)) fail("the day shown is " + JSON.stringify(day) + ", not " + today);
  const state = await page.textContent("#record-state");
  if (!/^recording \d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.mp4/.test(state)) fail("the recorder's state reads " + JSON.stringify(state));

  // The newest is listed first: play the one before it (closed, whole).
  const buttons = await page.$$("#days button.segment");
  await buttons[1].click();
  await page.waitForFunction(() => { const v = document.getElementById("playback"); return v.readyState >= 2 && v.videoWidth > 0; },
                             null, { timeout: 10000 });
  const size = await page.evaluate(() => [document.getElementById("playback").videoWidth, document.getElementById("playback").videoHeight]);
  if (size[0] !== 720 || size[1] !== 570) fail("the video is " + size.join(" x "));
  await page.waitForFunction(() => document.getElementById("playback").currentTime > 0.5, null, { timeout: 10000 });
  // A seek: the browser asks for a range of the file and plays from there.
  const seeked = await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById("playback");
    v.pause();
    v.addEventListener("seeked", () => resolve(v.currentTime), { once: true });
    v.currentTime = 2.0;
    setTimeout(() => resolve(-1), 8000);
  }));
  if (Math.abs(seeked - 2.0) > 0.5) fail("the seek to 2 s ended at " + seeked);
  const duration = await page.evaluate(() => document.getElementById("playback").duration);
  if (!(duration > 2 && duration < 5)) fail("the segment plays " + duration + " s");

  // Stop and start from the page: the button and the recorder's line agree at every
  // moment, and the page follows the recorder within about 1 s (its /state comes once a
  // second) without a reload: the closed segment is no longer "being recorded", the new
  // one is listed.
  const recorder = async () => (await (await fetch(url + "state")).json()).recording;
  const shown = () => page.evaluate(() => ({
    button: document.getElementById("record-toggle").textContent, state: document.getElementById("record-state").textContent,
    listed: [...document.querySelectorAll("#days button.segment")].map((b) => b.textContent) }));
  const disagree = (p) => (p.button === "Stop recording") !== /^recording /.test(p.state);
  // Waits (10 s at most) for the recorder to do what done() says, then for the page to show
  // it (shows()); the page's delay after the recorder, in ms; the button and the line
  // checked on the way.
  async function follows(what, done, shows) {
    let at = 0, last = null;
    for (const end = Date.now() + 10000; Date.now() < end; await sleep(50)) {
      if (!at && done(await recorder())) at = Date.now();
      last = await shown();
      if (disagree(last)) { fail(`${what}: the button says "${last.button}" beside "${last.state}"`); return -1; }
      if (at && shows(last)) return Date.now() - at;
    }
    fail(`${what}: ${at ? "the page does not show it: " + JSON.stringify(last) : "the recorder did not"}`);
    return -1;
  }
  await page.click("#record-toggle");
  const stopped = await follows("stop", (r) => !r.recording && !r.writing,
                                (p) => p.state.startsWith("not recording") && !p.listed.some((b) => b.includes("being recorded")));
  await page.click("#record-toggle");
  let started = "";
  const listed = await follows("start", (r) => r.writing && (started = r.current),
                               (p) => p.button === "Stop recording" && p.listed[0] && started &&
                                      p.listed[0].startsWith(started.slice(11, 19).replaceAll("-", ":")) && p.listed[0].includes("being recorded"));
  for (const [what, ms] of [["stop", stopped], ["start", listed]])
    if (ms > 1000 && timing !== "print") fail(`the page showed the recorder's ${what} ${ms} ms after it (within a second)`);
  console.log("recordings: " + (await page.$$("#days button.segment")).length + " segments listed, played at 720 x 570 for " +
              duration.toFixed(1) + " s, seeked to " + seeked.toFixed(2) + " s; the page showed a stop " + stopped +
              " ms and a new segment " + listed + " ms after the recorder");
} finally {
  await browser.close();
}
