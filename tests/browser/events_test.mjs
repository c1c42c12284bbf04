// The page's events as a person sees them, in a real browser (Debian's Chromium through
// playwright-core) set to a time zone of its own (UTC+05:45, no summer time): nothing
// of events before one has happened; the card model's picture made to move (the motion
// file created), a mark "Motion since HH:MM:SS" over the live picture within 1.5 s;
// the file removed, the mark gone within --motion-end (1 s) and 1.5 s; then the list of
// the last events: the motion in words, its start and end in the viewer's time, the
// picture that began it loaded (the card's 720 x 570) and linking to the full one, and
// (serve --record-on motion) the segment /recordings lists with its id, offered on its
// line and played in the recordings' player from the event's start when chosen. One
// page, resized from a desktop's 1280 x 1000 to a phone's 390 x 844 and back, with the
// layout checked at each (one live picture, no broken image, the status line under the
// picture, nothing wider than the window) and a screenshot of each kept.
//   node events_test.mjs URL MOTION_FILE SCREENSHOT_FOLDER strict|print
import { launchChromium } from "./chromium.mjs";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";

const [url, motionFile, shots, timing] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
function fail(message) { console.error("FAIL: " + message); process.exitCode = 1; }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const desktop = { width: 1280, height: 1000 }, phone = { width: 390, height: 844 };
// The viewer's zone, apart from the machine's: its clock reads UTC + 5 h 45 min.
const zone = "Asia/Kathmandu", zoneOffsetMs = (5 * 60 + 45) * 60000;
const wallClock = (ms) => new Date(ms + zoneOffsetMs).toISOString().slice(11, 19);  // "HH:MM:SS" there
// Whether a time that reads `text` lies within [from, to] (ms since the epoch).
function readsWithin(text, from, to) {
  for (let t = Math.floor(from / 1000) * 1000; t <= to; t += 1000) if (wallClock(t) === text) return true;
  return false;
}
function within(label, ms, bound) {
  if (timing === "print") console.log(`${label}: ${ms} ms`);
  else if (ms > bound) fail(`${label} after ${ms} ms, more than ${bound}`);
}

// What the browser lays out: every picture (the thumbnails of the list apart), the mark,
// the lines under the picture, the list, and each event as the list shows it.
const rendered = (page) => page.evaluate(() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height }; };
  const visible = (e) => { const s = getComputedStyle(e); return s.display !== "none" && s.visibility !== "hidden" && e.getClientRects().length > 0; };
  const pictures = [...document.querySelectorAll("img, video")].map((e) => ({
    id: e.id || e.currentSrc || e.tagName, inList: !!e.closest("#events"), box: box(e), shown: visible(e) && e.getBoundingClientRect().height > 0,
    broken: e.tagName === "IMG" && (!e.complete || e.naturalWidth === 0),
    size: e.tagName === "IMG" ? [e.naturalWidth, e.naturalHeight] : [e.videoWidth, e.videoHeight] }));
  const mark = document.getElementById("motion-mark"), list = document.getElementById("events");
  const events = [...document.querySelectorAll("#event-list li")].map((li) => {
    const img = li.querySelector("img"), link = li.querySelector("a");
    return { kind: li.dataset.kind, id: Number(li.dataset.id), text: li.innerText, box: box(li),
             times: [...li.querySelectorAll("time")].map((t) => ({ iso: t.dateTime, text: t.textContent })),
             picture: img && { src: img.src, size: [img.naturalWidth, img.naturalHeight], complete: img.complete, box: box(img) },
             link: link && link.href };
  });
  return { pictures, mark: { shown: visible(mark), text: mark.textContent, box: box(mark) },
           list: { shown: visible(list), box: box(list) }, events,
           status: box(document.getElementById("status")), mode: box(document.getElementById("mode")),
           main: box(document.querySelector("main")), controls: box(document.getElementById("controls")),
           section: box(document.getElementById("picture")),
           scrollWidth: document.documentElement.scrollWidth, innerWidth };
});
// The list's pictures in (or failed), however slow the server.
const listPicturesIn = (page) => page.waitForFunction(
  () => [...document.querySelectorAll("#events img")].every((e) => e.complete), null, { timeout: 10000 }).catch(() => {});
// The one live picture shown, and the layout around it, at the page's present size.
function checkLayout(r, label, viewport) {
  const shown = r.pictures.filter((p) => p.shown && !p.inList);
  if (shown.length !== 1 || !["video", "live"].includes(shown[0].id))
    fail(`${label}: the live pictures shown are ${JSON.stringify(shown.map((p) => p.id))}, one should be`);
  for (const p of r.pictures.filter((e) => e.shown && e.broken)) fail(`${label}: #${p.id} is a broken image`);
  if (r.scrollWidth > viewport.width) fail(`${label}: the page is ${r.scrollWidth} px wide in a ${viewport.width} px window`);
  const live = shown[0];
  if (!live) return null;
  const gap = r.status.top - live.box.bottom - r.mode.height;
  if (!(r.mode.top >= live.box.bottom && gap >= 0 && gap <= 20))
    fail(`${label}: the status line is ${r.status.top - live.box.bottom} px under the picture`);
  if (viewport === phone) {
    const hole = r.controls.top - r.section.bottom;
    if (!(hole >= 0 && hole <= 20)) fail(`${label}: ${hole} px between the picture's lines and the controls`);
  }
  return live;
}
// The mark lies on the live picture, near its top left corner, on one line.
function checkMark(r, label, live) {
  const m = r.mark.box;
  if (!(m.left >= live.box.left && m.top >= live.box.top && m.left - live.box.left < 30 && m.top - live.box.top < 30 &&
        m.right <= live.box.right && m.height < 40))
    fail(`${label}: the mark ${JSON.stringify(m)} is not at the picture's top left ${JSON.stringify(live.box)}`);
}

const browser = await launchChromium();
const failed = [];
try {
  const context = await browser.newContext({ viewport: desktop, timezoneId: zone });
  const page = await context.newPage();
  page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  await page.goto(url);
  // The live picture, and a still one a moment: no mark, no list, not even an empty one.
  await page.waitForFunction(() => [...document.querySelectorAll("#screen video, #screen img")].some(
    (e) => !e.hidden && (e.videoWidth || e.naturalWidth) === 720), null, { timeout: 10000 });
  await sleep(1000);
  let r = await rendered(page);
  if (r.mark.shown || r.list.shown || r.events.length)
    fail(`before any event: the mark ${r.mark.shown}, the list ${r.list.shown} with ${r.events.length} events`);
  checkLayout(r, "before any event", desktop);
  // Recording on motion waits for it, and says so.
  const waiting = await page.textContent("#record-state");
  if (!waiting.startsWith("recording on motion (waiting for motion)"))
    fail(`before any motion the recorder's state reads "${waiting}"`);

  // The picture moves: the mark within 1.5 s, its time the start's.
  const made = Date.now();
  writeFileSync(motionFile, "\n");
  await page.waitForFunction(() => !document.getElementById("motion-mark").hidden, null, { polling: 20, timeout: 15000 });
  const markedAfter = Date.now() - made;
  within("the mark over the picture after the motion file was made", markedAfter, 1500);
  r = await rendered(page);
  const since = /^Motion since (\d\d:\d\d:\d\d)$/.exec(r.mark.text.trim());
  if (!since || !readsWithin(since[1], made - 1000, Date.now()))
    fail(`the mark reads "${r.mark.text}", not "Motion since" a time near ${wallClock(made)} (UTC+05:45)`);
  for (const viewport of [desktop, phone]) {
    await page.setViewportSize(viewport);
    await sleep(300);
    await listPicturesIn(page);
    const label = `motion going on at ${viewport.width} x ${viewport.height}`;
    r = await rendered(page);
    const live = checkLayout(r, label, viewport);
    if (live) checkMark(r, label, live);
    const going = r.events.find((e) => e.kind === "motion");
    if (!going || !/going on/.test(going.text)) fail(`${label}: the list shows ${JSON.stringify(r.events)}`);
    await page.screenshot({ path: `${shots}/motion-${viewport.width}x${viewport.height}.png`, fullPage: true });
  }
  // The server not answering: no motion claimed over a picture that may have stopped;
  // answering again, the mark is back.
  await page.route("**/state", (route) => route.abort());
  const lost = await page.waitForFunction(() => document.getElementById("motion-mark").hidden, null, { timeout: 3000 }).catch(() => null);
  if (!lost) fail("the server not answering, the mark still says motion");
  await page.unroute("**/state");
  if (!(await page.waitForFunction(() => !document.getElementById("motion-mark").hidden, null, { timeout: 3000 }).catch(() => null)))
    fail("the server answering again with motion going on, the mark does not come back");

  // Still again (at a phone's width): the mark goes after --motion-end 1s, within 1.5 s more.
  const removed = Date.now();
  rmSync(motionFile);
  await page.waitForFunction(() => document.getElementById("motion-mark").hidden, null, { polling: 20, timeout: 15000 });
  const unmarkedAfter = Date.now() - removed;
  within("the mark gone after the motion file was removed", unmarkedAfter, 1000 + 1500);

  for (const viewport of [phone, desktop]) {
    await page.setViewportSize(viewport);
    await sleep(300);
    await listPicturesIn(page);
    const label = `the events at ${viewport.width} x ${viewport.height}`;
    r = await rendered(page);
    checkLayout(r, label, viewport);
    if (r.mark.shown) fail(`${label}: the mark still shows`);
    if (!r.list.shown || r.list.box.top < r.main.bottom) fail(`${label}: the list ${JSON.stringify(r.list)} is not under the picture and the controls`);
    const motions = r.events.filter((e) => e.kind === "motion");
    if (motions.length !== 1 || r.events.length !== 1) fail(`${label}: the list shows ${JSON.stringify(r.events)}, one motion should be`);
    const m = motions[0];
    if (!m) continue;
    // In words, begun and ended in the viewer's time (the time elements' own moments
    // read on its clock), the start near the file's making and the end near its
    // removal (the times are whole seconds), and how long it lasted.
    const [began, ended] = m.times;
    const problems = [];
    if (!/^Motion\b/.test(m.text.trim()) || !/began .* ended /.test(m.text)) problems.push("words");
    if (m.times.length !== 2) problems.push("times");
    else {
      const from = Date.parse(began.iso), to = Date.parse(ended.iso);
      if (!began.text.endsWith(wallClock(from)) || !ended.text.endsWith(wallClock(to))) problems.push("not in the viewer's time");
      if (!(from >= made - 1000 && from <= made + markedAfter)) problems.push(`began ${began.iso}, the file made ${new Date(made).toISOString()}`);
      if (!(to >= removed - 1000 && to <= removed + unmarkedAfter)) problems.push(`ended ${ended.iso}, the file removed ${new Date(removed).toISOString()}`);
      const lasted = Math.round((to - from) / 1000);
      if (!m.text.includes(`(${lasted} s)`)) problems.push(`lasted ${lasted} s`);
    }
    // The picture that began it: loaded, the card's whole frame, shown small, its link
    // the full picture's address.
    const p = m.picture;
    if (!p || !p.complete || p.size[0] !== 720 || p.size[1] !== 570) problems.push(`picture ${JSON.stringify(p)}`);
    else {
      if (!(p.box.width > 40 && p.box.width <= 160 && p.box.right <= viewport.width)) problems.push(`picture's box ${JSON.stringify(p.box)}`);
      if (m.link !== new URL(`/events/${m.id}/snapshot.jpg`, url).href || p.src !== m.link) problems.push(`link ${m.link}`);
    }
    if (problems.length) fail(`${label}: ${problems.join("; ")}: ${JSON.stringify(m)}`);
    await page.screenshot({ path: `${shots}/events-${viewport.width}x${viewport.height}.png`, fullPage: true });
  }
  // The link gives the full picture.
  const full = r.events[0] && r.events[0].link && await fetch(r.events[0].link);
  if (!full || full.status !== 200 || full.headers.get("content-type") !== "image/jpeg")
    fail(`the event's picture link answers ${full && full.status} ${full && full.headers.get("content-type")}`);

  // Recorded on motion (serve --record-on motion --post-roll 1s): once the recorder
  // lists the event's segment, the event's line offers it, and the recordings' player
  // plays that segment from the event's start.
  const motionId = r.events[0] && r.events[0].id;
  // (The event's segments, once the last is closed: a long one is cut at --segment.)
  let segments = [];
  const closed = (list) => list.length && !list.some((g) => g.current);
  for (const end = Date.now() + 15000; Date.now() < end && !closed(segments); await sleep(200))
    segments = (await (await fetch(url + "recordings")).json()).filter((g) => g.event && g.event.id === motionId);
  const names = segments.map((g) => g.name);
  if (!closed(segments)) fail(`no closed segment of motion event ${motionId} in /recordings: ${JSON.stringify(segments)}`);
  else {
    // The recordings the event's line offers (their titles), once they are the ones listed.
    let offered = [];
    for (const end = Date.now() + 5000; Date.now() < end && JSON.stringify(offered) !== JSON.stringify(names); await sleep(100))
      offered = await page.evaluate((id) => [...document.querySelectorAll(`#event-list li[data-id="${id}"] button.recording`)]
        .map((b) => b.title), motionId);
    if (JSON.stringify(offered) !== JSON.stringify(names))
      fail(`the event's line offers the recordings ${JSON.stringify(offered)}, /recordings lists ${JSON.stringify(names)}`);
    else {
      await page.click(`#event-list li[data-id="${motionId}"] button.recording >> nth=0`);
      // It plays that segment from where the event began in it (after the pre-roll).
      const played = await page.waitForFunction(() => {
        const v = document.getElementById("playback");
        return !v.hidden && v.videoWidth === 720 && v.readyState >= 2 && !v.seeking && { src: v.currentSrc, time: v.currentTime };
      }, null, { timeout: 10000 }).then((h) => h.jsonValue()).catch(() => null);
      const at = segments[0].event.at;
      if (!played || played.src !== new URL("/recordings/" + encodeURIComponent(names[0]), url).href ||
          !(at > 0 && played.time >= at - 0.1 && played.time <= at + 1.5))
        fail(`the event's recording clicked, the player plays ${JSON.stringify(played)}, not ${names[0]} from ${at} s`);
      await page.screenshot({ path: `${shots}/event-recording-1280x1000.png`, fullPage: true });
    }
  }
  if (failed.length) fail(`answered with errors: ${failed.join(", ")}`);
  if (process.exitCode !== 1)
    console.log(`PASS: the mark in ${markedAfter} ms, gone ${unmarkedAfter} ms after the walker; screenshots in ${shots}`);
} catch (e) {
  fail(e.stack || e.message);
  if (failed.length) fail(`answered with errors: ${failed.join(", ")}`);
  const state = await fetch(url + "state").then((a) => a.json()).catch((why) => ({ events: "no answer: " + why.message }));
  fail("the events in /state: " + JSON.stringify(state.events));
} finally {
  await browser.close();
}
