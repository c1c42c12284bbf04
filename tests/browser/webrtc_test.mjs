// The served page in a real browser (Debian's Chromium through playwright-core) plays
// the card over WebRTC: the model's picture in the <video> (its pixels, not just that it
// plays) within 2 s of opening the page, the page saying so; the browser's own figures
// (getStats) over 5 s: the received bitrate within the encoder's cap (on the model's
// picture, and on noise), the jitter buffer's delay a picture, and the bytes a WebRTC
// viewer gets beside an MJPEG viewer's in the same run; the page falls back to MJPEG when WHEP is refused, and takes WebRTC
// (and a page kept to MJPEG its stream, with no broken image meanwhile) up again when serve restarts on the same port.
//   node webrtc_test.mjs FRAMEGRAB_CTL MODEL_FRAME.rgb BITRATE_KBPS strict|print
// print (a sanitized build, several times slower): the time to the first picture and
// the pictures' pace are printed, not held to their bounds.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";

const [ctl, modelFile, capText, timing] = process.argv.slice(2);
const strict = timing !== "print";
const cap = Number(capText);
const model = readFileSync(modelFile);  // 720 x 570 RGB, what the model gives on input 1
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// serve on the card model, on loopback; its port from its log line.
let server = null, log = "";
async function startServer(port, bitrate = cap, env = {}) {
  log = "";
  server = spawn(ctl, ["serve", "--listen", `127.0.0.1:${port}`, "--rtsp-bitrate", String(bitrate)],
                 { env: { ...process.env, FRAMEGRAB_CARD: "sim", ...env }, stdio: ["ignore", "ignore", "pipe"] });
  server.stderr.on("data", (d) => { log += d; });
  for (const end = Date.now() + 10000; Date.now() < end; await sleep(50)) {
    const m = /on http:\/\/127\.0\.0\.1:([0-9]+)\//.exec(log);
    if (m) return Number(m[1]);
  }
  throw new Error("serve did not start: " + log);
}
async function stopServer() {
  const ended = new Promise((resolve) => server.once("exit", (code) => resolve(code)));
  server.kill("SIGTERM");
  const code = await Promise.race([ended, sleep(15000).then(() => "still running after 15 s")]);
  if (code !== 0) fail(`serve ended with ${code}: ${log.split("\n").slice(-20).join("\n")}`);
  server = null;
}

// Waits for check() to give a true value, up to `ms`; that value, or the last one.
async function until(check, ms = 10000) {
  let value;
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if ((value = await check())) break;
  return value;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required"],
});
let port = 0;
try {
  port = await startServer(0);
  const url = `http://127.0.0.1:${port}/`;
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.addInitScript((base64) => {
    window.modelFrame = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    // When the video first showed a picture, on the epoch's clock (the page's own
    // record: the checks below take their own time).
    document.addEventListener("playing", (e) => {
      if (e.target.id === "video" && window.firstPictureAt === undefined) window.firstPictureAt = performance.timeOrigin + performance.now();
    }, true);
    // The mean difference a channel between the element's picture, drawn at 720 x 570,
    // and the model's frame; null while it has none.
    window.differenceFromModel = (element) => {
      if (!element || !(element.videoWidth || element.naturalWidth)) return null;
      const canvas = document.createElement("canvas");
      canvas.width = 720; canvas.height = 570;
      const context = canvas.getContext("2d");
      context.drawImage(element, 0, 0, 720, 570);
      const rgba = context.getImageData(0, 0, 720, 570).data, rgb = window.modelFrame;
      let sum = 0;
      for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3)
        sum += Math.abs(rgba[i] - rgb[j]) + Math.abs(rgba[i + 1] - rgb[j + 1]) + Math.abs(rgba[i + 2] - rgb[j + 2]);
      return sum / rgb.length;
    };
  }, model.toString("base64"));

  // The model's picture in the video within 2 s of opening the page.
  const opened = Date.now();
  await page.goto(url);
  const pictureIn = (within) => until(() => page.evaluate(() => {
    const video = document.getElementById("video");
    const d = window.differenceFromModel(video);
    return !video.hidden && d !== null && d < 10 && { difference: d, mode: document.getElementById("mode").textContent };
  }), within);
  const shown = await pictureIn(10000);
  const firstPicture = Math.round((await page.evaluate(() => window.firstPictureAt)) - opened);
  if (!shown) {
    const seen = await page.evaluate(() => ({ mode: document.getElementById("mode").textContent,
      difference: window.differenceFromModel(document.getElementById("video")) }));
    throw new Error(`no model's picture in the video: ${JSON.stringify(seen)}\n${log}`);
  }
  if (strict && !(firstPicture <= 2000)) fail(`the picture came ${firstPicture} ms after opening the page (2000 at most)`);
  if (!/WebRTC/.test(shown.mode)) fail(`the page says "${shown.mode}" while it plays WebRTC`);

  // 5 s of the browser's figures, and an MJPEG viewer's bytes over the same time.
  const stats = (on = page) => on.evaluate(async () => {
    const pc = window.livePeerConnection;
    let r = null;
    (await pc.getStats()).forEach((s) => { if (s.type === "inbound-rtp" && s.kind === "video") r = s; });
    return r && { bytes: r.bytesReceived + (r.headerBytesReceived || 0), payload: r.bytesReceived, delay: r.jitterBufferDelay,
                  emitted: r.jitterBufferEmittedCount, frames: r.framesDecoded, at: r.timestamp };
  });
  const mjpeg = new AbortController();
  let mjpegBytes = 0;
  const mjpegDone = fetch(url + "stream", { signal: mjpeg.signal }).then(async (response) => {
    for await (const chunk of response.body) mjpegBytes += chunk.length;
  }).catch(() => {});
  await sleep(500);  // the MJPEG viewer's first picture
  const a = await stats(), mjpegFrom = mjpegBytes;
  await sleep(5000);
  const b = await stats(), mjpegTo = mjpegBytes;
  mjpeg.abort();
  await mjpegDone;
  const seconds = (b.at - a.at) / 1000;
  const kbps = ((b.bytes - a.bytes) * 8) / 1000 / seconds, payloadKbps = ((b.payload - a.payload) * 8) / 1000 / seconds;
  const jitterMs = ((b.delay - a.delay) / (b.emitted - a.emitted)) * 1000;
  const mjpegKbps = ((mjpegTo - mjpegFrom) * 8) / 1000 / seconds;
  console.log(`first picture ${firstPicture} ms after opening the page (difference from the model ${shown.difference.toFixed(2)} a channel)`);
  console.log(`over ${seconds.toFixed(1)} s: WebRTC ${((b.bytes - a.bytes) / seconds / 1000).toFixed(1)} kB/s ` +
              `(${kbps.toFixed(0)} kb/s with RTP headers, ${payloadKbps.toFixed(0)} kb/s of H.264, cap ${cap}), ` +
              `${b.frames - a.frames} pictures; MJPEG ${((mjpegTo - mjpegFrom) / seconds / 1000).toFixed(1)} kB/s ` +
              `(${mjpegKbps.toFixed(0)} kb/s) for one viewer each`);
  console.log(`jitter buffer: ${jitterMs.toFixed(1)} ms a picture (jitterBufferDelay / jitterBufferEmittedCount)`);
  if (!(payloadKbps <= cap)) fail(`WebRTC brought ${payloadKbps.toFixed(0)} kb/s of H.264, over the cap of ${cap}`);
  if (!(jitterMs <= 60)) fail(`the jitter buffer held pictures ${jitterMs.toFixed(1)} ms on average (60 at most)`);
  if (strict && !(b.frames - a.frames >= 5 * 15)) fail(`only ${b.frames - a.frames} pictures in 5 s`);

  // WHEP refused: the page says MJPEG and shows the model's picture in the image.
  const refused = await browser.newPage();
  await refused.addInitScript((base64) => { window.modelFrame = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)); },
                              model.toString("base64"));
  await refused.route("**/whep", (route) => route.fulfill({ status: 503, body: "as many viewers as this server takes" }));
  await refused.goto(url);
  const fallback = await until(() => refused.evaluate(() => {
    const img = document.getElementById("live");
    return !img.hidden && img.naturalWidth === 720 && document.getElementById("mode").textContent;
  }));
  if (!fallback || !/MJPEG/.test(fallback)) fail(`WHEP refused, the page shows no MJPEG: "${fallback}"`);
  await refused.close();

  // serve restarts on the same port: the page plays WebRTC again by itself, and a page
  // kept to MJPEG takes its stream up again, showing no broken image meanwhile.
  const mjpegPage = await browser.newPage();
  await mjpegPage.goto(url + "?mjpeg");
  const mjpegShows = () => mjpegPage.evaluate(() => {
    const img = document.getElementById("live");
    const style = getComputedStyle(img);
    return { shown: style.display !== "none" && style.visibility !== "hidden", width: img.naturalWidth, complete: img.complete };
  });
  if (!(await until(async () => (await mjpegShows()).width === 720))) fail("no MJPEG picture before the restart");
  let broken = null, watching = true, streamsAfter = 0, stopped = false;
  mjpegPage.on("response", (r) => { if (stopped && /\/stream\?/.test(r.url()) && r.status() === 200) streamsAfter++; });
  const watched = (async () => {
    while (watching) {
      const m = await mjpegShows().catch(() => null);
      if (m && m.shown && m.complete && m.width === 0) broken = m;
      await sleep(50);
    }
  })();
  await stopServer();
  stopped = true;
  const restarted = Date.now();
  await sleep(1000);
  await startServer(port);
  // The MJPEG page has a stream of the new serve.
  const viewing = await until(async () => {
    const m = await mjpegShows();
    return m.shown && m.width === 720 && streamsAfter > 0;
  });
  watching = false;
  await watched;
  if (!viewing) fail(`after serve restarted, the MJPEG page shows no stream: ${JSON.stringify(await mjpegShows())}`);
  if (broken) fail(`while serve restarted, the MJPEG page showed a broken image: ${JSON.stringify(broken)}`);
  await mjpegPage.close();
  const again = await until(async () => {
    const s = await page.evaluate(async () => {
      const pc = window.livePeerConnection;
      if (!pc || pc.connectionState !== "connected") return null;
      let frames = 0;
      (await pc.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") frames = r.framesDecoded; });
      return frames;
    });
    return s > 10 && s;
  }, 20000);
  if (!again) fail(`after serve restarted, no WebRTC picture within 20 s: "${await page.textContent("#mode")}"`);
  else {
    const back = await pictureIn(5000);
    if (!back || !/WebRTC/.test(back.mode)) fail(`after the restart the page shows "${await page.textContent("#mode")}"`);
    else console.log(`after serve restarted: WebRTC again ${Date.now() - restarted} ms after the stop`);
  }

  // The worst picture for the encoder, noise (the model without a signal), at a cap of
  // 1000 kb/s: what the browser receives stays within it (the encoder's buffer holds a
  // second at the cap, full at the start: from the second second on).
  await stopServer();
  const noiseCap = 1000;
  const noisePort = await startServer(0, noiseCap, { FRAMEGRAB_SIM_FAULT: "no-signal" });
  const noise = await browser.newPage();
  await noise.goto(`http://127.0.0.1:${noisePort}/`);
  if (!(await until(() => noise.evaluate(() => /H\.264/.test(document.getElementById("mode").textContent)))))
    fail(`no WebRTC picture of the noise: "${await noise.textContent("#mode")}"`);
  else {
    await sleep(2000);
    const c = await stats(noise);
    await sleep(5000);
    const d = await stats(noise);
    const noiseKbps = ((d.payload - c.payload) * 8) / 1000 / ((d.at - c.at) / 1000);
    console.log(`noise at a cap of ${noiseCap} kb/s: ${noiseKbps.toFixed(0)} kb/s of H.264 received over 5 s`);
    if (!(noiseKbps <= noiseCap * 1.05)) fail(`noise came at ${noiseKbps.toFixed(0)} kb/s, over the cap of ${noiseCap}`);
    // The encoder's budget follows the pace the pictures come at, so a sanitized build,
    // which gets through far fewer, sends near the cap too.
    if (!(noiseKbps > noiseCap / 2)) fail(`noise came at ${noiseKbps.toFixed(0)} kb/s: is it noise?`);
  }
  await noise.close();
  if (process.exitCode !== 1) console.log("PASS");
} catch (e) {
  fail(e.message);
} finally {
  await browser.close();
  if (server) await stopServer();
}
