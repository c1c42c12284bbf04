// The served page in a real browser (Debian's Chromium through playwright-core): the
// live picture is the card model's frame (within the JPEG's error), the brightness
// slider moved with the keyboard writes register 0x0A on the card's I2C bus (the
// server's port trace), choosing KAN3 changes the picture, and what another client
// changes (the input, the half picture) shows on the page, and so does the RTSP address to
// copy (the server runs with --rtsp).
//   node page_test.mjs URL MODEL_FRAME.rgb I2C_TRACE
// I2C_TRACE: the server's trace lines of the decoder's I2C port (W8 0x0324 VALUE).
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const [url, modelFile, i2cFile] = process.argv.slice(2);
const model = readFileSync(modelFile);  // 720 x 570 RGB, what the model gives on input 1
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }

// Waits for check() to give a true value, up to 10 s; that value, or the last one.
async function until(check) {
  let value;
  for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 50)))
    if ((value = await check())) break;
  return value;
}

// The register writes in the trace of the I2C port, as [address, sub, value] bytes.
// Bit 0 of the port is SDA and bit 1 SCL: a start is SDA falling while SCL is high
// (3, then 2), a stop SDA rising while SCL is high (2, then 3), and a bit is SDA as SCL
// rises; every ninth bit is the acknowledge.
function registerWrites(text) {
  const writes = [];
  let previous = 3, bits = null;
  for (const line of text.split("\n")) {
    const value = parseInt(line.split(" ")[2], 16);
    if (Number.isNaN(value)) continue;
    if (previous === 3 && value === 2) bits = [];
    else if (bits && previous === 2 && value === 3) {
      const bytes = [];
      for (let i = 0; i + 8 <= bits.length; i += 9) bytes.push(bits.slice(i, i + 8).reduce((byte, bit) => byte * 2 + bit, 0));
      writes.push(bytes);
      bits = null;
    } else if (bits && (value & 2) && !(previous & 2)) bits.push(value & 1);
    previous = value;
  }
  return writes;
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(url + "?mjpeg");  // the MJPEG picture (WebRTC has a test of its own)
  await page.waitForFunction(() => document.getElementById("live").naturalWidth === 720, null, { timeout: 10000 });

  // The model's frame goes into the page once; the page compares its picture, drawn at
  // its own size, with it: the mean difference of a channel (a number, not the pixels,
  // comes back, which keeps each comparison quick).
  await page.evaluate((base64) => {
    window.modelFrame = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  }, model.toString("base64"));
  const differenceFromModel = () => page.evaluate(() => {
    const img = document.getElementById("live");
    const canvas = document.createElement("canvas");
    canvas.width = 720; canvas.height = 570;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    const rgba = context.getImageData(0, 0, 720, 570).data, rgb = window.modelFrame;
    let sum = 0;
    for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3)
      sum += Math.abs(rgba[i] - rgb[j]) + Math.abs(rgba[i + 1] - rgb[j + 1]) + Math.abs(rgba[i + 2] - rgb[j + 2]);
    return sum / rgb.length;
  });
  const error = await differenceFromModel();
  if (!(error < 6)) fail(`the page's picture differs from the model's frame by ${error.toFixed(2)} a channel`);

  // The brightness slider, moved with the keyboard: three steps up from 128.
  await page.focus("#brightness");
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  const written = await until(() =>
    registerWrites(readFileSync(i2cFile, "utf8")).some((bytes) => bytes.length === 3 && bytes[1] === 0x0a && bytes[2] === 131));
  if (!written) fail("no write of 131 to register 0x0A in the port trace after the slider moved to 131");

  // KAN3: the picture changes (the model's grid instead of its bars).
  await page.getByLabel("KAN3").check();
  let change = 0;
  await until(async () => (change = await differenceFromModel()) > 20);
  if (!(change > 20)) fail(`choosing KAN3 left the picture as it was (difference ${change.toFixed(2)})`);
  let status = "";
  await until(async () => /signal yes/.test((status = await page.textContent("#status"))));
  if (!/signal yes/.test(status)) fail(`the status line says "${status}"`);
  // Another client (curl, a second page) picks KAN2 and the half picture: the page
  // follows the server's state.
  const other = await fetch(url + "control", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ input: 2, half: true }) });
  if (!other.ok) fail(`another client's control was answered ${other.status}`);
  const followed = await until(() => page.evaluate(() =>
    document.querySelector("input[name=input][value='2']").checked && document.getElementById("half").checked));
  if (!followed) fail("the page does not show the input and half picture another client chose");
  // The RTSP address, shown to copy, with how many watch over RTSP.
  const rtsp = await until(() => page.evaluate(() => {
    const line = document.getElementById("rtsp");
    return !line.hidden && line.offsetHeight > 0 &&
      { url: document.getElementById("rtsp-url").value, clients: document.getElementById("rtsp-clients").textContent };
  }));
  if (!rtsp || !/^rtsp:\/\/127\.0\.0\.1:[0-9]+\/card$/.test(rtsp.url) || rtsp.clients !== "0 watching")
    fail(`the page does not show the RTSP address to copy: ${JSON.stringify(rtsp)}`);
  if (process.exitCode !== 1) console.log(`PASS: picture within ${error.toFixed(2)}, 131 written to register 0x0A, KAN3 changes it by ${change.toFixed(2)}, another client's choice shown, ${rtsp.url} shown`);
} finally {
  await browser.close();
}
