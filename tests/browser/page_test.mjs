// The served page in a real browser (Debian's Chromium through playwright-core): the
// live picture is the card model's frame (within the JPEG's error), the brightness
// slider moved with the keyboard reaches register 0x0A, and choosing KAN3 changes the
// picture.
//   node page_test.mjs URL MODEL_FRAME.rgb
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const [url, modelFile] = process.argv.slice(2);
const model = readFileSync(modelFile);  // 720 x 570 RGB, what the model gives on input 1
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("live").naturalWidth === 720, null, { timeout: 10000 });

  // The picture as the page has it, at its own size.
  const picture = () => page.evaluate(() => {
    const img = document.getElementById("live");
    const canvas = document.createElement("canvas");
    canvas.width = 720; canvas.height = 570;
    const context = canvas.getContext("2d");
    context.drawImage(img, 0, 0);
    return Array.from(context.getImageData(0, 0, 720, 570).data);
  });
  const difference = (rgba, rgb) => {
    let sum = 0;
    for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3)
      sum += Math.abs(rgba[i] - rgb[j]) + Math.abs(rgba[i + 1] - rgb[j + 1]) + Math.abs(rgba[i + 2] - rgb[j + 2]);
    return sum / rgb.length;
  };
  const first = await picture();
  const error = difference(first, model);
  if (!(error < 6)) fail(`the page's picture differs from the model's frame by ${error.toFixed(2)} a channel`);

  // The brightness slider, moved with the keyboard: three steps up from 128.
  await page.focus("#brightness");
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  await page.waitForTimeout(300);
  const register = await (await page.request.get(new URL("/register?sub=0x0A", url).href)).json();
  if (register.value !== 131) fail(`register 0x0A holds ${register.value} after the slider moved to 131`);

  // KAN3: the picture changes (the model's grid instead of its bars).
  await page.getByLabel("KAN3").check();
  await page.waitForTimeout(500);
  const third = await picture();
  const change = difference(third, model);
  if (!(change > 20)) fail(`choosing KAN3 left the picture as it was (difference ${change.toFixed(2)})`);
  const status = await page.textContent("#status");
  if (!/signal yes/.test(status)) fail(`the status line says "${status}"`);
  if (process.exitCode !== 1) console.log(`PASS: picture within ${error.toFixed(2)}, register 0x0A = 131, KAN3 changes it by ${change.toFixed(2)}`);
} finally {
  await browser.close();
}
