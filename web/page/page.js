"use strict";
// The page's script: sends what the operator changes, shows what /state says once a
// second, and plays the live picture.
const $ = (id) => document.getElementById(id);
const pictureControls = [...document.querySelectorAll("#picture-controls input[type=range]")].map((e) => e.id);
// Two sources of errors: the requests this page sent, and the server's own state.
let requestError = "", stateError = "";
function showErrors() { $("error").textContent = requestError || stateError; }
function showError(text) { requestError = text || ""; showErrors(); }

async function send(path, body) {
  const response = await fetch(path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body)
  });
  const text = await response.text();
  if (!response.ok) throw new Error(text.trim() || response.statusText);
  showError("");
  return text ? JSON.parse(text) : {};
}

// One request per control in flight; a value given meanwhile replaces the one waiting,
// and goes out when the request before it returns (a slider dragged sends its newest
// value, not a queue of old ones).
const inFlight = {}, waiting = {};
function control(name, value) {
  if (inFlight[name]) { waiting[name] = value; return; }
  inFlight[name] = true;
  send("/control", { [name]: value }).catch((e) => showError(e.message)).finally(() => {
    inFlight[name] = false;
    if (name in waiting) { const next = waiting[name]; delete waiting[name]; control(name, next); }
  });
}
const pending = (name) => inFlight[name] || name in waiting;

for (const radio of document.querySelectorAll("input[name=input]"))
  radio.addEventListener("change", () => { if (radio.checked) control("input", radio.value); });
for (const name of pictureControls) {
  const slider = $(name);
  slider.addEventListener("input", () => {
    $(name + "-value").textContent = slider.value;
    control(name, Number(slider.value));
  });
}
$("half").addEventListener("change", () => control("half", $("half").checked));

// Register numbers go as typed: the server reads them as the tool does (decimal or 0x hex).
// A refused request leaves no value beside its reason: the one shown was another's.
const hex = (n) => "0x" + n.toString(16).toUpperCase().padStart(2, "0");
function registerFailed(e) { $("register-result").textContent = ""; showError(e.message); }
$("read").addEventListener("click", async () => {
  try {
    const response = await fetch("/register?sub=" + encodeURIComponent($("sub").value.trim()));
    const text = await response.text();
    if (!response.ok) throw new Error(text.trim() || response.statusText);
    $("register-result").textContent = hex(JSON.parse(text).value);
    showError("");
  } catch (e) { registerFailed(e); }
});
// A read-only register (the status register) is written all the same, as the window
// writes it; the server's answer says the decoder keeps nothing, and so does the page.
$("write").addEventListener("click", () =>
  send("/register", { sub: $("sub").value.trim(), value: $("value").value.trim() })
    .then((answer) => { $("register-result").textContent = answer.read_only ? "written: " + answer.note : "written"; })
    .catch(registerFailed));

// "1 viewer (WebRTC)", "3 viewers (1 MJPEG, 2 WebRTC)", "no viewers": MJPEG viewers
// and WebRTC sessions that play (RTSP has its own line).
function viewersText(mjpeg, webrtc) {
  const total = mjpeg + webrtc;
  if (!total) return "no viewers";
  const kinds = [[mjpeg, "MJPEG"], [webrtc, "WebRTC"]].filter(([n]) => n > 0);
  const detail = kinds.length === 1 ? kinds[0][1] : kinds.map(([n, kind]) => n + " " + kind).join(", ");
  return total + (total === 1 ? " viewer" : " viewers") + " (" + detail + ")";
}
const yes = (b) => (b ? "yes" : "no");
// The page shows what the server says, another client's changes included; a control
// the operator is moving is left alone until its requests are done.
async function refresh() {
  try {
    const s = await (await fetch("/state")).json();
    const st = s.status || {};
    $("status").textContent = (s.online ? "" : "OFFLINE: " + s.offline_reason + " | ") + "signal " + yes(st.signal) +
      " | 50 Hz " + yes(st.fields_50hz) + " | colour " + yes(st.colour) + " | " + s.fps + " fps | " +
      viewersText(s.viewers || 0, s.webrtc ? s.webrtc.clients : 0);
    stateError = s.last_error || "";
    showErrors();
    $("rtsp").hidden = !s.rtsp;
    if (s.rtsp) {  // a wildcard address is this page's own host
      $("rtsp-url").value = s.rtsp.url.replace(/\/\/(0\.0\.0\.0|\[::\])(?=:)/, "//" + location.hostname);
      $("rtsp-clients").textContent = s.rtsp.clients + " watching";
    }
    for (const name of pictureControls)
      if (typeof s[name] === "number" && !pending(name) && document.activeElement !== $(name)) {
        $(name).value = s[name]; $(name + "-value").textContent = s[name];
      }
    if (typeof s.input === "string" && !pending("input")) {
      const radio = document.querySelector("input[name=input][value='" + s.input + "']");
      if (radio) radio.checked = true;
    }
    if (typeof s.half === "boolean" && !pending("half")) $("half").checked = s.half;
    // A view-only server, or a viewer's credentials: no control to offer.
    if (s.view_only || s.may_control === false)
      for (const e of document.querySelectorAll("#controls input, #controls button, #record-toggle")) e.disabled = true;
    showRecording(s.recording);
    showEvents(s.events);
    followStream(s);
  } catch (e) {
    $("status").textContent = "the server does not answer"; serverLost = true;
    $("motion-mark").hidden = true;  // not known now: no motion claimed over a picture that may be stale
  }
}

// Recording: what the recorder does, start and stop, and the segments by day (their
// names are their start in UTC), each played in the page on a click. The list is
// fetched again as soon as the state says the recorder began, ended or closed a
// segment, and every 10 s for the growing one's length.
let recording = null, listedAt = 0, listedFor = "";
const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
function showRecording(r) {
  $("recordings").hidden = !r;
  if (!r) return;
  recording = r;
  const doing = r.writing ? (r.recording ? "recording " + r.current + " (" + mib(r.bytes) + ")" : "stopping: closing " + r.current)
                          : r.recording ? (r.waiting_for_motion ? "recording on motion (waiting for motion)"
                                                                : "recording (waiting for a picture)")
                                        : "not recording";
  $("record-state").textContent = (r.disk_full ? "DISK FULL: waiting for room | " : "") + doing +
    " | " + mib(r.free_bytes) + " free" + (r.last_error ? " | " + r.last_error : "");
  $("record-toggle").textContent = r.recording ? "Stop recording" : "Start recording";
  const segments = JSON.stringify([r.writing, r.current, r.segments, r.oldest]);
  if (segments !== listedFor || Date.now() - listedAt > 10000) listRecordings(segments);
}
$("record-toggle").addEventListener("click", () =>
  send("/record", { record: !(recording && recording.recording) }).then(refresh)
    .catch((e) => showError(e.message)));
async function listRecordings(segmentsKey) {
  listedAt = Date.now();
  listedFor = segmentsKey;
  try {
    const list = await (await fetch("/recordings")).json();
    eventRecordings(list);
    const days = new Map();
    for (const segment of list.slice().reverse()) {  // the newest first
      const day = segment.start.slice(0, 10);
      if (!days.has(day)) days.set(day, []);
      days.get(day).push(segment);
    }
    const box = $("days");
    // The days a person opened or closed stay so.
    const open = new Map([...box.querySelectorAll("details")].map((d) => [d.dataset.day, d.open]));
    box.replaceChildren();
    let first = true;
    for (const [day, segments] of days) {
      const details = document.createElement("details");
      details.dataset.day = day;
      details.open = open.has(day) ? open.get(day) : first;
      first = false;
      const summary = document.createElement("summary");
      summary.textContent = day + " (UTC): " + segments.length + " segment" + (segments.length === 1 ? "" : "s");
      const ul = document.createElement("ul");
      for (const segment of segments) {
        const li = document.createElement("li");
        const button = document.createElement("button");
        button.type = "button"; button.className = "segment";
        button.textContent = segment.start.slice(11, 19) + " " + Math.round(segment.duration) + " s " + mib(segment.size) +
          (segment.current ? " (being recorded)" : "");
        button.addEventListener("click", () => play(segment.name));
        li.append(button); ul.append(li);
      }
      details.append(summary, ul); box.append(details);
    }
  } catch (e) { showError("the recordings cannot be listed"); }
}
function play(name) {
  const video = $("playback");
  video.hidden = false;
  video.src = "/recordings/" + encodeURIComponent(name);
  $("playing").textContent = name;
  video.play().catch(() => {});
}

// Events, from the same /state: a mark over the picture while motion goes on, and the
// last events (a start and an end each, sharing an id), the newest first, in the
// viewer's own time, with the picture that began each where one is kept. The card's
// state has its own line already: the mark is for motion alone. Nothing shows while no
// event has happened.
const eventWords = { "motion": "Motion", "no-signal": "No signal", "offline": "Card offline",
                     "disk-trouble": "Disk trouble", "sign-in-slowdown": "Sign-ins slowed down" };
const two = (n) => String(n).padStart(2, "0");
// "14:03:07" today, "2027-01-01 14:03:07" another day: the browser's time zone.
function localTime(iso) {
  const d = new Date(iso);
  const time = two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  if (d.toDateString() === new Date().toDateString()) return time;
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + time;
}
function timeElement(iso) {
  const t = document.createElement("time");
  t.dateTime = iso;
  t.textContent = localTime(iso);
  return t;
}
const seconds = (from, to) => {
  const s = Math.round((Date.parse(to) - Date.parse(from)) / 1000);
  return s < 120 ? s + " s" : Math.round(s / 60) + " min";
};
// Recorded on motion, a segment names the events it holds and where in it each began:
// each event's line offers it, played in the recordings' player from that moment.
let recordingsOf = new Map(), eventsNow = null;
function eventRecordings(list) {
  const of = new Map();
  for (const segment of list)
    for (const event of segment.events || (segment.event ? [segment.event] : [])) {
      if (!of.has(event.id)) of.set(event.id, []);
      of.get(event.id).push({ name: segment.name, at: event.at || 0 });
    }
  if (JSON.stringify([...of]) === JSON.stringify([...recordingsOf])) return;
  recordingsOf = of;
  eventsShownFor = "";
  showEvents(eventsNow);
}
let eventsShownFor = "";
function showEvents(ev) {
  eventsNow = ev;
  const motion = ev && ev.active && ev.active.motion;
  const mark = $("motion-mark");
  mark.hidden = !(motion && motion.active);
  if (!mark.hidden) mark.textContent = "Motion since " + localTime(motion.since);
  // The list is made again only when it changed (its pictures are not fetched again).
  const key = JSON.stringify(ev && [ev.recent, ev.active]);
  if (key === eventsShownFor) return;
  eventsShownFor = key;
  const byId = new Map();
  const eventOf = (id, kind) => {
    if (!byId.has(id)) byId.set(id, { id, kind, began: null, ended: null, detail: "", snapshot: null });
    return byId.get(id);
  };
  for (const e of (ev && ev.recent) || []) {
    const item = eventOf(e.id, e.kind);
    if (e.phase === "start") { item.began = e.time; item.detail = e.detail || ""; }
    else { item.ended = e.time; if (!item.detail) item.detail = e.detail || ""; }
    item.snapshot = item.snapshot || e.snapshot;
  }
  // An event going on whose start is no longer among the last ones listed.
  for (const [kind, a] of Object.entries((ev && ev.active) || {}))
    if (a.active && !byId.has(a.id)) Object.assign(eventOf(a.id, kind), { began: a.since, detail: a.detail || "", snapshot: a.snapshot });
  const list = $("event-list");
  list.replaceChildren();
  for (const item of [...byId.values()].sort((a, b) => b.id - a.id)) {
    const li = document.createElement("li");
    li.dataset.id = item.id;
    li.dataset.kind = item.kind;
    li.classList.toggle("active", !item.ended);
    const words = eventWords[item.kind] || item.kind;
    if (item.snapshot) {
      const link = document.createElement("a");
      link.href = item.snapshot;
      link.target = "_blank";
      const picture = document.createElement("img");
      picture.src = item.snapshot;
      picture.alt = words + ": the picture it began with";
      link.append(picture);
      li.append(link);
    }
    const text = document.createElement("div");
    const kind = document.createElement("span");
    kind.className = "kind";
    kind.textContent = words;
    const when = document.createElement("div");
    when.className = "when";
    if (item.began) when.append("began ", timeElement(item.began));
    if (item.ended) {
      when.append((item.began ? ", " : "") + "ended ", timeElement(item.ended));
      if (item.began) when.append(" (" + seconds(item.began, item.ended) + ")");
    } else {
      when.append((item.began ? ", " : "") + "going on");
    }
    text.append(kind, when);
    if (item.detail) {
      const detail = document.createElement("div");
      detail.className = "detail";
      detail.textContent = item.detail;
      text.append(detail);
    }
    const recorded = recordingsOf.get(item.id) || [];
    if (recorded.length) {
      const line = document.createElement("div");
      recorded.forEach(({ name, at }, i) => {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "recording";
        // A long event may fill several segments: each its part.
        button.textContent = recorded.length === 1 ? "Play its recording" : "Recording, part " + (i + 1);
        button.title = name;
        button.addEventListener("click", () => {
          const video = $("playback");
          // The part that holds the event's start from there (its pre-roll before), the
          // others whole. Only if it is still this recording that loaded (another may be
          // chosen first).
          const src = "/recordings/" + encodeURIComponent(name);
          if (at > 0)
            video.addEventListener("loadedmetadata", () => {
              if (video.src.endsWith(src)) video.currentTime = at;
            }, { once: true });
          play(name);
          video.scrollIntoView({ block: "nearest" });
        });
        line.append(button, " ");
      });
      text.append(line);
    }
    li.append(text);
    list.append(li);
  }
  $("events").hidden = byId.size === 0;
}

// The live picture: one element shows, the <video> (WebRTC, H.264, set up with WHEP by
// this script) or the <img> (MJPEG); the line under it says which. WebRTC is tried
// first; when it has given no picture about 1.5 s after the page was opened (UDP that
// does not pass, a slow network), or an attempt fails or its picture stops, MJPEG shows
// while WebRTC goes on behind it: an attempt that gives no picture in 10 s (no gap of
// 4 s once it plays) is made again after 1, 2, 4 s; after three failures in a row, or
// when the server refuses it, every 30 s. The first WebRTC picture takes MJPEG's place
// and ends its stream.
// "?mjpeg" in the page's address keeps it to MJPEG.
const video = $("video"), img = $("live");
const kCoverMs = 1400;  // and MJPEG's first picture, a moment later: within 1.5 s
let shown = "", pc = null, session = null, failures = 0, retryTimer = 0, watchTimer = 0, coverTimer = 0;
const showMode = (text) => { $("mode").textContent = "Live picture: " + text; };
function show(which) {
  shown = which;
  video.hidden = which !== "webrtc";
  img.hidden = which !== "mjpeg";
}
let streamOpenedAt = 0, serverLost = false, framesBefore = 0;
function openStream() {
  streamOpenedAt = Date.now();
  img.src = "/stream?" + streamOpenedAt;
}
function useMjpeg(why) {
  clearTimeout(coverTimer);
  if (shown !== "mjpeg") {
    show("mjpeg");
    openStream();
  }
  showMode("MJPEG" + (why ? " (" + why + ")" : ""));
}
// A stream that could not be opened (the server restarting) is asked for again;
// meanwhile the picture's black box shows, not the browser's broken image.
img.addEventListener("error", () => {
  if (shown !== "mjpeg") return;
  img.classList.add("lost");
  setTimeout(() => { if (shown === "mjpeg") openStream(); }, 1000);
});
img.addEventListener("load", () => img.classList.remove("lost"));
// A stream the server ended (serve stopped or restarted) leaves its last picture
// standing and tells the image nothing: it is opened again once /state answers after
// none came, or comes from a new serve (its frame count went back), or counts no MJPEG
// viewer 3 s after this page opened its stream.
function followStream(s) {
  const ended = serverLost || s.frames < framesBefore || (s.viewers === 0 && Date.now() - streamOpenedAt > 3000);
  serverLost = false;
  framesBefore = s.frames;
  if (shown === "mjpeg" && ended) openStream();
}

function closeSession() {
  clearInterval(watchTimer);
  if (pc) { pc.ontrack = pc.onconnectionstatechange = null; pc.close(); pc = null; }
  if (session) { fetch(session, { method: "DELETE", keepalive: true }).catch(() => {}); session = null; }
}
// A failed attempt: MJPEG shows, and WebRTC is tried again soon; after three in a row,
// or when the server refused, in 30 s. An unreachable server is tried again and again.
function retry(why, counts, refused) {
  closeSession();
  if (counts) failures++;
  const later = refused || failures >= 3;
  useMjpeg("WebRTC " + why + (later ? "; tried again every 30 s" : "; trying again"));
  clearTimeout(retryTimer);
  retryTimer = setTimeout(startWebRtc, later ? 30000 : Math.min(1000 * 2 ** Math.max(failures - 1, 0), 4000));
}
async function startWebRtc() {
  clearTimeout(retryTimer);
  closeSession();
  const codecs = window.RTCRtpReceiver && RTCRtpReceiver.getCapabilities ? RTCRtpReceiver.getCapabilities("video").codecs : [];
  const h264 = codecs.filter((c) => c.mimeType.toLowerCase() === "video/h264");
  if (!window.RTCPeerConnection || !h264.length) { useMjpeg("this browser plays no H.264 over WebRTC"); return; }
  // Nothing shows yet: the video's black box holds the place, and MJPEG's picture
  // comes if WebRTC has none 1.4 s after the page began to load.
  if (!shown) {
    show("webrtc");
    showMode("WebRTC: connecting");
    coverTimer = setTimeout(() => useMjpeg("WebRTC gave no picture within 1.5 s; still trying"),
                            Math.max(kCoverMs - performance.now(), 0));
  }
  // window.livePeerConnection: the connection, for the browser's tools (getStats).
  const connection = pc = window.livePeerConnection = new RTCPeerConnection();
  try {
    const transceiver = connection.addTransceiver("video", { direction: "recvonly" });
    if (transceiver.setCodecPreferences) transceiver.setCodecPreferences(h264);
    // As little buffering as the browser allows: a live picture.
    if ("jitterBufferTarget" in transceiver.receiver) transceiver.receiver.jitterBufferTarget = 0;
    connection.ontrack = (e) => { video.srcObject = e.streams[0] || new MediaStream([e.track]); };
    connection.onconnectionstatechange = () => {
      if (connection === pc && connection.connectionState === "failed") retry("connection failed", true);
    };
    // The offer goes at once, without this browser's candidates (its host candidates
    // are hidden names the server cannot look up): the server learns the browser's
    // address from the browser's own connectivity checks, sent to the server's
    // candidates in the answer.
    await connection.setLocalDescription(await connection.createOffer());
    if (connection !== pc) return;
    let response;
    try {
      response = await fetch("/whep", { method: "POST", headers: { "Content-Type": "application/sdp" },
                                        body: connection.localDescription.sdp });
    } catch (e) { if (connection === pc) retry("the server does not answer", false); return; }
    const text = await response.text();
    if (connection !== pc) return;
    if (response.status !== 201) { retry("refused: " + (text.trim() || response.status), true, true); return; }
    session = new URL(response.headers.get("Location"), location.href).href;
    await connection.setRemoteDescription({ type: "answer", sdp: text });
  } catch (e) { if (connection === pc) retry(e.message, true); return; }
  // The pictures must come: a first one within 10 s, then no gap of 4 s (the server
  // sends at least one a second, the picture saying why while the card fails).
  let decoded = -1, since = Date.now(), playing = false;
  watchTimer = setInterval(async () => {
    if (connection !== pc) return;
    let frames = 0;
    try {
      (await connection.getStats()).forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") frames = r.framesDecoded || 0; });
    } catch (e) { return; }
    if (frames !== decoded) { decoded = frames; since = Date.now(); }
    if (frames > 0 && !playing) playing = true;
    if (playing && shown !== "webrtc" && video.readyState >= 2) showWebRtc();  // no "playing" event seen
    if (Date.now() - since > (playing ? 4000 : 10000)) retry(playing ? "stopped" : "gave no picture", true);
  }, 250);
}
// The first picture shown: WebRTC takes the place of MJPEG.
function showWebRtc() {
  if (!pc) return;
  clearTimeout(coverTimer);
  failures = 0;
  show("webrtc");
  if (img.hasAttribute("src")) img.removeAttribute("src");  // the MJPEG stream ends
  showMode("WebRTC (H.264)");
}
video.addEventListener("playing", showWebRtc);
window.addEventListener("online", () => { if (shown !== "webrtc") startWebRtc(); });
window.addEventListener("pagehide", closeSession);
if (new URLSearchParams(location.search).has("mjpeg")) useMjpeg("as asked");
else startWebRtc();
refresh();
// Twice a second: what the recorder and the card do shows within a second.
setInterval(refresh, 500);
