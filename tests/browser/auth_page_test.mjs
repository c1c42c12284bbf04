// The served page in a real browser with credentials (the server runs with --auth):
// a browser without them gets the challenge, a viewer sees the live picture (the
// model's frame, within the JPEG's error) and no control to use, an operator sees it
// and its slider writes; Chromium signs in with Digest, so the password is never sent.
//   node auth_page_test.mjs URL MODEL_FRAME.rgb
// The server's users: op:Op3rator-Pw (an operator) and vic:V1ewer-Pw:view.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";

const [url, modelFile] = process.argv.slice(2);
const model = readFileSync(modelFile);  // 720 x 570 RGB, what the model gives on input 1
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }

// Waits for check() to give a true value, up to 10 s; that value, or the last one.
async function until(check) {
  let value;
  for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 50)))
    if ((value = await check())) break;
  return value;
}

// The mean difference of a channel between the page's picture and the model's frame.
async function differenceFromModel(page) {
  return page.evaluate((base64) => {
    const rgb = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const canvas = document.createElement("canvas");
    canvas.width = 720; canvas.height = 570;
    const context = canvas.getContext("2d");
    context.drawImage(document.getElementById("live"), 0, 0);
    const rgba = context.getImageData(0, 0, 720, 570).data;
    let sum = 0;
    for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3)
      sum += Math.abs(rgba[i] - rgb[j]) + Math.abs(rgba[i + 1] - rgb[j + 1]) + Math.abs(rgba[i + 2] - rgb[j + 2]);
    return sum / rgb.length;
  }, model.toString("base64"));
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const summary = [];
try {
  // Without credentials: the challenge, both schemes offered.
  {
    const context = await browser.newContext();
    const response = await context.request.get(url);
    const challenge = response.headersArray();
    const schemes = challenge.filter((h) => h.name.toLowerCase() === "www-authenticate").map((h) => h.value.split(" ")[0]);
    if (response.status() !== 401) fail(`without credentials the page was answered ${response.status()}`);
    if (!schemes.includes("Digest") || !schemes.includes("Basic")) fail(`the challenge offers ${JSON.stringify(schemes)}`);
    await context.close();
  }
  for (const [user, password, operator] of [["vic", "V1ewer-Pw", false], ["op", "Op3rator-Pw", true]]) {
    const context = await browser.newContext({ httpCredentials: { username: user, password }, viewport: { width: 1200, height: 900 } });
    const page = await context.newPage();
    // What Chromium sent to sign in, as it went on the wire.
    const sent = [];
    // (A request the page makes as its context closes, the state's next poll, has no
    // headers left to give: not a fault of the page's.)
    page.on("request", (request) => {
      request.allHeaders().then((headers) => { if (headers["authorization"]) sent.push(headers["authorization"]); },
        () => {});
    });
    const response = await page.goto(url + "?mjpeg");  // the MJPEG picture (WebRTC: below)
    if (response.status() !== 200) fail(`${user}: the page was answered ${response.status()}`);
    const shown = await until(() => page.evaluate(() => document.getElementById("live").naturalWidth === 720));
    if (!shown) { fail(`${user}: no picture on the page`); await context.close(); continue; }
    const error = await differenceFromModel(page);
    if (!(error < 6)) fail(`${user}: the picture differs from the model's frame by ${error.toFixed(2)} a channel`);
    // A viewer is offered no control (the state says it may not); an operator's slider writes.
    // (The state comes once a second: an operator's controls are checked once one has come.)
    await page.waitForResponse((r) => r.url().endsWith("/state") && r.status() === 200, { timeout: 10000 });
    const disabled = await until(async () =>
      (await page.evaluate(() => document.getElementById("brightness").disabled)) === !operator);
    if (!disabled) fail(`${user}: the controls are ${operator ? "disabled" : "enabled"}`);
    if (operator) {
      const control = page.waitForResponse((r) => r.url().endsWith("/control"), { timeout: 10000 });
      await page.focus("#brightness");
      await page.keyboard.press("ArrowRight");
      const answer = await control.catch(() => null);
      if (!answer || answer.status() !== 200) fail(`${user}: the slider's control was answered ${answer && answer.status()}`);
    }
    await until(() => sent.length > 0);
    if (!sent.length) fail(`${user}: no Authorization seen`);
    const schemes = [...new Set(sent.map((a) => a.split(" ")[0]))];
    if (schemes.join() !== "Digest") fail(`${user}: Chromium signed in with ${schemes.join(", ")}`);
    if (sent.some((a) => a.includes(password) || a.includes(btoa(`${user}:${password}`))))
      fail(`${user}: the password went over the wire`);
    // WebRTC with the same credentials: the page's WHEP request signs in as the rest do.
    const webrtcPage = await context.newPage();
    await webrtcPage.goto(url);
    const playing = await until(() => webrtcPage.evaluate(() => /H\.264/.test(document.getElementById("mode").textContent)));
    if (!playing) fail(`${user}: no WebRTC picture with credentials: "${await webrtcPage.textContent("#mode")}"`);
    summary.push(`${user}: picture within ${error.toFixed(2)}, controls ${operator ? "used" : "offered none"}, signed in with ${schemes}` +
                 (playing ? ", WebRTC played" : ""));
    await context.close();
  }
  if (process.exitCode !== 1) console.log("PASS: without credentials 401 (Digest and Basic offered); " + summary.join("; "));
} finally {
  await browser.close();
}
