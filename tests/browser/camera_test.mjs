// The card's camera node in a real browser (Debian's Chromium through playwright-core,
// its PipeWire camera by way of the desktop portal): the page lists "Frame grabber at
// 0x320" among its cameras, takes it through getUserMedia, and a frame drawn into a
// canvas at its own size is the card model's frame (within the error of the camera's
// YUV formats and the browser's conversion back).
//   node camera_test.mjs PAGE_URL MODEL_FRAME.rgb
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const [url, modelFile] = process.argv.slice(2);
const model = readFileSync(modelFile);  // 720 x 570 RGB, what the model gives on input 1
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  timeout: 30000,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         // Chromium takes only the last of its --enable-features: Playwright's own first.
         "--enable-features=CDPScreenshotNewSurface,WebRtcPipeWireCamera", "--use-fake-ui-for-media-stream"],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  page.on("console", (m) => console.log("page: " + m.text()));
  await page.goto(url);

  // The browser learns of PipeWire's cameras a while after its first look (through the
  // portal, then PipeWire): until then the page sees no camera and getUserMedia finds
  // none, so both are asked again, for up to 20 s.
  const opened = await page.evaluate(async () => {
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    document.body.append(video);
    window.video = video;
    const pause = () => new Promise((r) => setTimeout(r, 250));
    let error = "no camera listed", tries = 0;
    for (const end = Date.now() + 20000; Date.now() < end; await pause()) {
      ++tries;
      const listed = (await navigator.mediaDevices.enumerateDevices()).some((d) => d.kind === "videoinput");
      if (!listed) continue;
      try {
        const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 720, height: 570 } });
        video.srcObject = stream;
        // Playing starts with the first frame: a camera that sends none would leave
        // play() waiting for ever.
        await Promise.race([video.play(), new Promise((resolve, reject) =>
          setTimeout(() => reject(new Error("the video did not start playing within 10 s")), 10000))]);
        // The labels, once a camera has been granted.
        const cameras = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === "videoinput");
        const track = stream.getVideoTracks()[0];
        return { cameras: cameras.map((c) => c.label), track: track.label, settings: track.getSettings(), tries };
      } catch (e) {
        error = `${e.name}: ${e.message}`;
        if (e.name !== "NotFoundError") break;
      }
    }
    return { error: `${error} (${tries} tries)` };
  });
  if (opened.error) throw new Error(`the page could not take a camera: ${opened.error}`);
  console.log(`cameras: ${JSON.stringify(opened.cameras)}; taken at try ${opened.tries}: "${opened.track}" ` +
              JSON.stringify(opened.settings));
  if (!opened.cameras.some((label) => label.startsWith("Frame grabber at 0x320")))
    fail(`the page's cameras are ${JSON.stringify(opened.cameras)}, without "Frame grabber at 0x320"`);
  if (!opened.track.startsWith("Frame grabber at 0x320")) fail(`the page took "${opened.track}"`);

  // A frame at the frame's own size, drawn into a canvas: the mean difference of a
  // channel from the model's frame, and the share of pixels far from it (a number, not
  // the pixels, comes back).
  await page.waitForFunction(() => window.video.videoWidth > 0 && window.video.currentTime > 0.2);
  const size = await page.evaluate(() => [window.video.videoWidth, window.video.videoHeight]);
  if (size[0] !== 720 || size[1] !== 570) throw new Error(`the video is ${size[0]} x ${size[1]}, not 720 x 570`);
  await page.evaluate((base64) => {
    window.modelFrame = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  }, model.toString("base64"));
  const compared = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 720; canvas.height = 570;
    const context = canvas.getContext("2d");
    context.drawImage(window.video, 0, 0);
    const rgba = context.getImageData(0, 0, 720, 570).data, rgb = window.modelFrame;
    let sum = 0, far = 0, lit = 0;
    for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3) {
      const d = Math.abs(rgba[i] - rgb[j]) + Math.abs(rgba[i + 1] - rgb[j + 1]) + Math.abs(rgba[i + 2] - rgb[j + 2]);
      sum += d;
      if (d > 3 * 48) far++;
      if (rgba[i] + rgba[i + 1] + rgba[i + 2] > 3 * 32) lit++;
    }
    return { mean: sum / rgb.length, far: far / (720 * 570), lit: lit / (720 * 570) };
  });
  console.log(`frame: mean difference ${compared.mean.toFixed(2)} a channel, ${(100 * compared.far).toFixed(2)}% of pixels far off, ${(100 * compared.lit).toFixed(1)}% lit`);
  if (!(compared.lit > 0.5)) fail(`the frame is dark: ${(100 * compared.lit).toFixed(1)}% of its pixels are lit`);
  if (!(compared.mean < 8)) fail(`the frame differs from the model's by ${compared.mean.toFixed(2)} a channel`);
  if (!(compared.far < 0.02)) fail(`${(100 * compared.far).toFixed(2)}% of the frame's pixels are far from the model's`);
  if (process.exitCode !== 1) console.log("PASS: the browser took the camera and its frame is the model's");
} finally {
  await browser.close();
}
