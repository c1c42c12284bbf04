// What a person opening the served page sees, in a real browser (Debian's Chromium
// through playwright-core), on a desktop window and on a phone: one live picture,
// whether it plays WebRTC, MJPEG because WHEP was refused, or MJPEG as asked (?mjpeg),
// and nothing hidden showing (no broken image, no empty box); the status line under the
// picture, the controls right after it on a phone, the recordings' player hidden until
// a recording is chosen. A screenshot of each case is kept for a person to look at.
// Then the page's small texts: the favicon, the viewers in words, the register panel's
// labels and answers.
//   node layout_test.mjs URL SCREENSHOT_FOLDER
import { chromium } from "playwright-core";
import { mkdirSync } from "node:fs";

const [url, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, ms = 10000) {
  let value;
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if ((value = await check())) break;
  return value;
}

// Every picture element the page renders, as the browser lays it out: its box, its
// computed display and visibility, whether an image is broken (loaded nothing).
const rendered = (page) => page.evaluate(() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height }; };
  const pictures = [...document.querySelectorAll("img, video")].map((e) => {
    const style = getComputedStyle(e);
    return { id: e.id || e.tagName, box: box(e), display: style.display, visibility: style.visibility,
             shown: style.display !== "none" && style.visibility !== "hidden" && e.getClientRects().length > 0 && e.getBoundingClientRect().height > 0,
             broken: e.tagName === "IMG" && (!e.complete || e.naturalWidth === 0),
             size: e.tagName === "IMG" ? [e.naturalWidth, e.naturalHeight] : [e.videoWidth, e.videoHeight] };
  });
  return { pictures, status: box(document.getElementById("status")), mode: box(document.getElementById("mode")),
           modeText: document.getElementById("mode").textContent,
           section: box(document.getElementById("picture")), controls: box(document.getElementById("controls")),
           scrollWidth: document.documentElement.scrollWidth, innerWidth, innerHeight };
});

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--autoplay-policy=no-user-gesture-required"],
});
const summary = [];
try {
  // The recorder has a segment or two to list (serve --record --segment 3s).
  await until(async () => (await (await fetch(url + "recordings")).json()).length >= 2, 15000);

  const cases = [
    { name: "webrtc", query: "", picture: "video", mode: /WebRTC \(H\.264\)/ },
    { name: "mjpeg-refused", query: "", refuse: true, picture: "live", mode: /MJPEG \(WebRTC refused/ },
    { name: "mjpeg-asked", query: "?mjpeg", picture: "live", mode: /MJPEG \(as asked\)/ },
  ];
  const viewports = [{ width: 1280, height: 1000 }, { width: 390, height: 844, phone: true }];
  for (const viewport of viewports) {
    for (const c of cases) {
      const label = `${c.name} at ${viewport.width} x ${viewport.height}`;
      const page = await browser.newPage({ viewport: { width: viewport.width, height: viewport.height } });
      const failed = [];
      page.on("response", (r) => { if (r.status() >= 400 && !(c.refuse && r.url().endsWith("/whep"))) failed.push(`${r.status()} ${r.url()}`); });
      if (c.refuse) await page.route("**/whep", (route) => route.fulfill({ status: 503, body: "as many viewers as this server takes" }));
      await page.goto(url + c.query);
      // Its picture has come, and the page says what plays.
      const ready = await until(async () => {
        const r = await rendered(page);
        const p = r.pictures.find((e) => e.id === c.picture);
        return p && p.shown && p.size[0] === 720 && c.mode.test(r.modeText) && r;
      });
      if (!ready) {
        fail(`${label}: no picture in #${c.picture}: ${JSON.stringify(await rendered(page))}`);
        await page.close();
        continue;
      }
      await sleep(1200);  // the layout after the first picture, and a status line that counts this page
      const r = await rendered(page);
      await page.screenshot({ path: `${shots}/${c.name}-${viewport.width}x${viewport.height}.png`, fullPage: true });
      const shown = r.pictures.filter((p) => p.shown);
      if (shown.length !== 1 || shown[0].id !== c.picture)
        fail(`${label}: the pictures shown are ${JSON.stringify(shown.map((p) => [p.id, p.box, p.display]))}, only #${c.picture} should be`);
      for (const p of r.pictures.filter((e) => !e.shown))
        if (p.display !== "none") fail(`${label}: #${p.id} is not shown yet laid out as "${p.display}"`);
      for (const p of shown.filter((e) => e.broken)) fail(`${label}: #${p.id} is a broken image`);
      const live = shown.find((p) => p.id === c.picture);
      if (!live) { await page.close(); continue; }
      // The frame's shape, as wide as the page allows (720 at most), nothing wider than
      // the window.
      const expectedWidth = Math.min(720, viewport.width - 20);
      if (Math.abs(live.box.width - expectedWidth) > 12) fail(`${label}: the picture is ${live.box.width} px wide, not about ${expectedWidth}`);
      if (Math.abs(live.box.height - (live.box.width * 570) / 720) > 2) fail(`${label}: the picture is ${live.box.width} x ${live.box.height}`);
      if (r.scrollWidth > viewport.width) fail(`${label}: the page is ${r.scrollWidth} px wide in a ${viewport.width} px window`);
      // Under the picture: the line saying what plays, then the status line.
      const gap = r.status.top - live.box.bottom - r.mode.height;
      if (!(r.mode.top >= live.box.bottom && gap >= 0 && gap <= 20))
        fail(`${label}: the status line is ${r.status.top - live.box.bottom} px under the picture (its mode line ${r.mode.height} px)`);
      if (viewport.phone) {
        // The whole picture on the first screen, the controls on the next, with no hole.
        if (!(live.box.top >= 0 && live.box.bottom <= viewport.height)) fail(`${label}: the picture is not on the first screen: ${JSON.stringify(live.box)}`);
        const hole = r.controls.top - r.section.bottom;
        if (!(hole >= 0 && hole <= 20)) fail(`${label}: ${hole} px between the picture's lines and the controls`);
        if (!(r.controls.top < viewport.height * 1.2)) fail(`${label}: the controls begin at ${r.controls.top} px`);
      }
      // The recordings' player takes no room until a recording is chosen; then it plays there.
      const playback = r.pictures.find((p) => p.id === "playback");
      if (!playback || playback.shown || playback.display !== "none") fail(`${label}: the recordings' player shows before a choice: ${JSON.stringify(playback)}`);
      if (c.name === "webrtc" && !viewport.phone) {
        await page.click("#days button.segment >> nth=1");
        const playing = await until(async () => {
          const p = (await rendered(page)).pictures.find((e) => e.id === "playback");
          return p.shown && p.size[0] === 720 && p;
        });
        if (!playing) fail(`${label}: a recording chosen, the player does not show it`);
        await page.screenshot({ path: `${shots}/${c.name}-${viewport.width}x${viewport.height}-playback.png`, fullPage: true });
      }
      if (failed.length) fail(`${label}: answered with errors: ${failed.join(", ")}`);
      summary.push(`${label}: #${c.picture} ${Math.round(live.box.width)} x ${Math.round(live.box.height)}`);
      await page.close();
    }
  }

  // The favicon a browser asks for.
  const icon = await fetch(url + "favicon.ico");
  const iconBytes = Buffer.from(await icon.arrayBuffer());
  if (icon.status !== 200 || !/^image\//.test(icon.headers.get("content-type") || "") ||
      !iconBytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])))
    fail(`/favicon.ico: ${icon.status} ${icon.headers.get("content-type")}, ${iconBytes.length} bytes`);

  // The viewers in words, as the pages open are counted: this page over WebRTC alone,
  // then with an MJPEG page beside it.
  const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
  await page.goto(url);
  let status = "";
  // (A closed page's session may count until serve notices its peer went: 15 s at most.)
  const says = async (text) => (await until(async () => (status = await page.textContent("#status")).endsWith(text), 20000)) ||
                               fail(`the status line says "${status}", not "... ${text}"`);
  await says("| 1 viewer (WebRTC)");
  const mjpegPage = await browser.newPage();
  await mjpegPage.goto(url + "?mjpeg");
  await says("| 2 viewers (1 MJPEG, 1 WebRTC)");
  await mjpegPage.close();
  await says("| 1 viewer (WebRTC)");

  // The register panel: the system's own words as they are, English beside them.
  const labels = await page.evaluate(() => ({
    sub: document.querySelector("label[for=sub]").textContent, value: document.querySelector("label[for=value]").textContent,
    read: document.getElementById("read").textContent, write: document.getElementById("write").textContent,
    half: document.getElementById("half").parentElement.textContent.trim() }));
  for (const [key, own, english] of [["sub", "Adres I2C (0x00-0x1F)", "register"], ["value", "Bajt I2C (0-255)", "value"],
                                     ["read", "Odczytaj I2C", "read"], ["write", "Zapisz I2C", "write"],
                                     ["half", "p\u00f3lobraz", "half picture"]])
    if (!labels[key].startsWith(own + " (") || !labels[key].includes(english))
      fail(`the ${key} label reads ${JSON.stringify(labels[key])}: not "${own}" with "${english}" beside it`);
  // Read, write, and what is refused, in a table: what is typed, the button, what
  // shows beside the buttons, and whether an error shows.
  const register = async (sub, value, button) => {
    await page.fill("#sub", sub);
    await page.fill("#value", value);
    await page.evaluate(() => { document.getElementById("register-result").textContent = "old"; document.getElementById("error").textContent = ""; });
    const answered = page.waitForResponse((r) => r.url().includes("/register"));
    await page.click("#" + button);
    await answered;
    await sleep(100);
    return page.evaluate(() => ({ result: document.getElementById("register-result").textContent, error: document.getElementById("error").textContent }));
  };
  for (const [sub, value, button, result, error] of [
    ["0x0A", "0", "read", /^0x80$/, false],                                   // brightness as it starts
    ["0x0A", "99", "write", /^written$/, false],
    ["10", "0", "read", /^0x63$/, false],                                     // 99, read back, decimal number
    ["0x1F", "0", "write", /^written: 0x1F is the status register, read only: no effect$/, false],
    ["0x20", "0", "read", /^$/, /register/],                                  // past the last register
    ["zz", "0", "read", /^$/, /register/],
    ["0x20", "1", "write", /^$/, /register/],
    ["0x0A", "256", "write", /^$/, /value/],
  ]) {
    const got = await register(sub, value, button);
    if (!result.test(got.result) || (error ? !error.test(got.error) : got.error !== ""))
      fail(`${button} of ${sub} (${value}): beside the buttons "${got.result}", the error "${got.error}"`);
  }
  await page.close();
  if (process.exitCode !== 1) console.log("PASS: " + summary.join("; ") + `; screenshots in ${shots}`);
} catch (e) {
  fail(e.stack || e.message);
} finally {
  await browser.close();
}
