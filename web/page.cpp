/*
 * Makes the operator's page: an HTML template with its style and script inside, whose @ marks
 * Build fills from the decoder's inputs, picture controls and register bounds. In the browser two
 * loops run side by side. One asks /state every second and shows the answer, while the operator's
 * changes go out to /control, /register and /record. The other keeps the live picture: startWebRtc
 * opens a session through /whep, a timer checks that frames are still being decoded, and retry
 * chooses between a new attempt and the MJPEG stream. Script and markup meet through element ids.
 */
#include "web/page.h"

#include <cstdio>

#include "decoder/registers.h"
#include "decoder/vocabulary.h"

namespace web {

namespace {

// Plain HTML controls (keyboard and screen readers work as with any form), one column
// on a phone, two beside each other on a wider screen. The script only sends what the
// operator changes and shows what /state says once a second.
//
// The live picture: WebRTC (H.264 in the <video>, set up with WHEP by the page's own
// script) when the browser and the server can, else MJPEG in the <img>; the line under
// it says which. A WebRTC picture that stops (the server restarted, the network
// changed, ICE failed) is set up again, after 1, 2, 4 s; when it keeps failing, or the
// server refuses it, MJPEG takes over and WebRTC is tried again every 30 s. "?mjpeg"
// in the page's address keeps it to MJPEG.
const char* const kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>framegrab</title>
<style>
  body { font-family: sans-serif; margin: 0.5em; background: #f4f4f4; color: #111; }
  h1 { font-size: 1.2em; margin: 0.2em 0 0.5em; }
  main { display: flex; flex-wrap: wrap; gap: 1em; align-items: flex-start; }
  #picture { flex: 1 1 480px; max-width: 720px; }
  #picture img, #picture video { width: 100%; height: auto; display: block; background: #000; aspect-ratio: 720 / 570; }
  form, fieldset { margin: 0 0 0.8em; }
  #controls { flex: 0 1 320px; }
  fieldset { border: 1px solid #999; padding: 0.5em 0.7em; }
  label { display: block; margin: 0.3em 0; }
  input[type=range] { width: 100%; }
  #status { font-family: monospace; margin-top: 0.4em; }
  #error { color: #a00; min-height: 1.2em; }
  :focus-visible { outline: 3px solid #06c; outline-offset: 2px; }
  #recordings video { width: 100%; max-width: 720px; display: block; background: #000; }
  #recordings ul { list-style: none; padding-left: 0.5em; margin: 0.2em 0; }
  #recordings button.segment { font-family: monospace; }
</style>
</head>
<body>
<h1>framegrab: the frame-grabber card</h1>
<main>
<section id="picture">
  <video id="video" muted autoplay playsinline hidden aria-label="The card's live picture"></video>
  <img id="live" alt="The card's live picture">
  <noscript><img src="/stream" alt="The card's live picture"></noscript>
  <p id="mode">Live picture: ...</p>
  <p id="status" role="status" aria-live="polite">...</p>
  <p id="error" role="alert"></p>
  <p id="rtsp" hidden>H.264 over RTSP (VLC, ffmpeg, NVRs): <input id="rtsp-url" readonly size="38"
     aria-label="RTSP address to copy" onclick="this.select()"> <span id="rtsp-clients"></span></p>
  <p>Snapshot: <a href="/snapshot.jpg" download>JPEG</a> &middot; <a href="/snapshot.png" download>PNG</a>
     &middot; <a href="/snapshot.bmp" download>BMP</a></p>
</section>
<section id="controls">
  <fieldset>
    <legend>INPUT</legend>
@INPUTS@  </fieldset>
  <fieldset>
    <legend>Picture</legend>
@CONTROLS@    <label><input type="checkbox" id="half"> polobraz (half picture)</label>
  </fieldset>
  <fieldset>
    <legend>Register</legend>
    <label for="sub">Adres I2C (@SUB_RANGE@)</label>
    <input id="sub" type="text" inputmode="numeric" value="@SUB_START@" size="6">
    <label for="value">Bajt I2C (@VALUE_RANGE@)</label>
    <input id="value" type="text" inputmode="numeric" value="0" size="6">
    <button type="button" id="read">Odczytaj I2C</button>
    <button type="button" id="write">Zapisz I2C</button>
    <output id="register-result"></output>
  </fieldset>
</section>
</main>
<section id="recordings" hidden>
  <h2>Recordings</h2>
  <p><span id="record-state" role="status"></span>
     <button type="button" id="record-toggle">Stop recording</button></p>
  <video id="playback" controls preload="metadata" hidden></video>
  <p id="playing"></p>
  <div id="days"></div>
</section>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const pictureControls = @CONTROL_NAMES@;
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
$("read").addEventListener("click", async () => {
  try {
    const response = await fetch("/register?sub=" + encodeURIComponent($("sub").value.trim()));
    const text = await response.text();
    if (!response.ok) throw new Error(text.trim());
    const answer = JSON.parse(text);
    $("register-result").textContent = "0x" + answer.value.toString(16).toUpperCase().padStart(2, "0");
    showError("");
  } catch (e) { showError(e.message); }
});
$("write").addEventListener("click", () =>
  send("/register", { sub: $("sub").value.trim(), value: $("value").value.trim() })
    .then(() => { $("register-result").textContent = "written"; })
    .catch((e) => showError(e.message)));

const yes = (b) => (b ? "yes" : "no");
// The page shows what the server says, another client's changes included; a control
// the operator is moving is left alone until its requests are done.
async function refresh() {
  try {
    const s = await (await fetch("/state")).json();
    const st = s.status || {};
    $("status").textContent = (s.online ? "" : "OFFLINE: " + s.offline_reason + " | ") + "signal " + yes(st.signal) +
      " | 50 Hz " + yes(st.fields_50hz) + " | colour " + yes(st.colour) + " | " + s.fps + " fps | viewers " + s.viewers +
      (s.webrtc ? " + " + s.webrtc.clients + " WebRTC" : "");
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
  } catch (e) { $("status").textContent = "the server does not answer"; }
}

// Recording: what the recorder does, start and stop, and the segments by day (their
// names are their start in UTC), each played in the page on a click.
let recording = null, listedAt = 0;
const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
function showRecording(r) {
  $("recordings").hidden = !r;
  if (!r) return;
  recording = r;
  $("record-state").textContent = (r.disk_full ? "DISK FULL: waiting for room | " : "") +
    (r.writing ? "recording " + r.current + " (" + mib(r.bytes) + ")" : r.recording ? "recording (waiting for a picture)" : "not recording") +
    " | " + mib(r.free_bytes) + " free" + (r.last_error ? " | " + r.last_error : "");
  $("record-toggle").textContent = r.recording ? "Stop recording" : "Start recording";
  if (Date.now() - listedAt > 10000) listRecordings();
}
$("record-toggle").addEventListener("click", () =>
  send("/record", { record: !(recording && recording.recording) }).then(() => { listedAt = 0; refresh(); })
    .catch((e) => showError(e.message)));
async function listRecordings() {
  listedAt = Date.now();
  try {
    const list = await (await fetch("/recordings")).json();
    const days = new Map();
    for (const segment of list.slice().reverse()) {  // the newest first
      const day = segment.start.slice(0, 10);
      if (!days.has(day)) days.set(day, []);
      days.get(day).push(segment);
    }
    const box = $("days");
    box.replaceChildren();
    let first = true;
    for (const [day, segments] of days) {
      const details = document.createElement("details");
      details.open = first; first = false;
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
refresh();
setInterval(refresh, 1000);

// The live picture (see the top of this page's source).
const video = $("video"), img = $("live");
let mode = "", pc = null, session = null, failures = 0, retryTimer = 0, watchTimer = 0;
const showMode = (text) => { $("mode").textContent = "Live picture: " + text; };
function useMjpeg(why) {
  if (mode !== "mjpeg") {
    mode = "mjpeg";
    video.hidden = true;
    img.hidden = false;
    img.src = "/stream?" + Date.now();
  }
  showMode("MJPEG" + (why ? " (" + why + ")" : ""));
}
// A stream cut by the server (a restart) is taken up again.
img.addEventListener("error", () => setTimeout(() => { if (mode === "mjpeg") img.src = "/stream?" + Date.now(); }, 1000));

function closeSession() {
  clearInterval(watchTimer);
  if (pc) { pc.ontrack = pc.onconnectionstatechange = null; pc.close(); pc = null; }
  if (session) { fetch(session, { method: "DELETE", keepalive: true }).catch(() => {}); session = null; }
}
// A failed attempt: again soon; after three in a row, or when the server refused,
// MJPEG, and WebRTC again in 30 s. An unreachable server is tried again and again.
function retry(why, counts, refused) {
  closeSession();
  if (counts) failures++;
  const fallBack = refused || failures >= 3;
  if (fallBack) useMjpeg("WebRTC " + why);
  else if (mode !== "mjpeg") showMode("WebRTC: connecting again (" + why + ")");
  clearTimeout(retryTimer);
  retryTimer = setTimeout(startWebRtc, fallBack ? 30000 : Math.min(1000 * 2 ** Math.max(failures - 1, 0), 4000));
}
async function startWebRtc() {
  clearTimeout(retryTimer);
  closeSession();
  const codecs = window.RTCRtpReceiver && RTCRtpReceiver.getCapabilities ? RTCRtpReceiver.getCapabilities("video").codecs : [];
  const h264 = codecs.filter((c) => c.mimeType.toLowerCase() === "video/h264");
  if (!window.RTCPeerConnection || !h264.length) { useMjpeg("this browser plays no H.264 over WebRTC"); return; }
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
    if (Date.now() - since > (playing ? 4000 : 10000)) retry(playing ? "stopped" : "gave no picture", true);
  }, 250);
}
// The first picture shown: WebRTC takes the place of MJPEG.
video.addEventListener("playing", () => {
  if (!pc) return;
  failures = 0;
  mode = "webrtc";
  video.hidden = false;
  img.hidden = true;
  if (img.hasAttribute("src")) img.removeAttribute("src");  // the MJPEG stream ends
  showMode("WebRTC (H.264)");
});
window.addEventListener("online", () => { if (mode !== "webrtc") startWebRtc(); });
window.addEventListener("pagehide", closeSession);
if (new URLSearchParams(location.search).has("mjpeg")) useMjpeg("as asked");
else startWebRtc();
</script>
</body>
</html>
)PAGE";

// Puts text in place of the first occurrence of placeholder. Each mark stands once in the
// template, so one call per mark is enough; a second copy would stay visible in the page. The
// search starts at the top each time and also passes over text put in earlier, so no input or
// control label may contain a mark.
void Replace(std::string& page, const std::string& placeholder, const std::string& text)
{
    // The mark must be there: find gives npos when it is not, and replace then throws
    // std::out_of_range, as that position lies past the end. Whoever takes a mark out of the
    // template has to take out its call in Build too. An empty text just deletes the mark.
    page.replace(page.find(placeholder), placeholder.size(), text);
}

// At least two upper-case digits after 0x: 5 gives 0x05, 31 gives 0x1F, 256 gives 0x100. The
// script writes a value it has read from a register in the same form, so change both together.
std::string Hex(unsigned value)
{
    // Room for 0x, five digits and the closing zero, so values up to 0xFFFFF come out whole;
    // snprintf cuts longer ones to fit.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The inputs, the picture controls and the register panel's ranges as the decoder's
// vocabulary gives them.
std::string Build()
{
    // A copy, because Replace edits the string it is given and the template is a constant. The
    // rows are gathered first and put in at the end.
    std::string page = kPage;
    // Its mark shares a line with the tag that closes the field set, so each row brings its own
    // newline, and no rows at all still leave the markup whole.
    std::string inputs;
    // The loop has to take references: the first row is found by its address, and a copy would
    // never have the address of front(). That row starts out checked, so the group shows a choice
    // until /state answers and refresh checks the button whose value is the server's input. The
    // value is also what the script sends to /control, so input.name must be the word the server
    // uses in both places. The shared name attribute makes the rows one group, where choosing one
    // clears the rest.
    for (const DecoderInput& input : kDecoderInputs)
        inputs += std::string("    <label><input type=\"radio\" name=\"input\" value=\"") + input.name + "\"" +
                  (&input == &kDecoderInputs.front() ? " checked" : "") + "> " + input.label + "</label>\n";
    std::string controls;
    // Each control becomes a label, with an output for its number, and a slider. The script finds
    // them by id: the slider under the control's name, the output under that name with -value
    // added. The page has fixed ids too, such as half, sub, value and read, so a control must not
    // be called by one of those, or a lookup could return the wrong element.
    for (const PictureControl& c : kPictureControls) {
        // The start value serves as both the number shown and the slider's position, so the two
        // agree until /state brings the real setting. It must lie between low and high, because a
        // browser pulls a slider into its range: with 0 to 100 and a start of 120, the slider
        // would stand at 100 beside a 120.
        const std::string name = c.name, start = std::to_string(c.startValue);
        // A control called gain, say, with a range of 0 to 63 and a start of 20, gives an output
        // gain-value showing 20 and a slider gain with min 0, max 63 and value 20. No step is set,
        // so the slider moves by whole numbers. Names and labels go into the markup as they are
        // and have to be written fit for HTML.
        controls += "    <label for=\"" + name + "\">" + c.label + " (" + name + ") <output id=\"" + name + "-value\">" + start +
                    "</output></label>\n    <input type=\"range\" id=\"" + name + "\" min=\"" + std::to_string(c.low) +
                    "\" max=\"" + std::to_string(c.high) + "\" value=\"" + start + "\">\n";
    }
    // The script walks this list to attach the slider handlers and to show the numbers from
    // /state. It comes from the same table as the rows, so each name in it has its slider.
    std::string names;
    // The comma goes before every name but the first: names is empty only on the first pass, since
    // each pass adds at least the two quote marks. Controls a and b give "a", "b". A quote or
    // backslash inside a name would break the script's string.
    for (const PictureControl& c : kPictureControls) names += std::string(names.empty() ? "" : ", ") + "\"" + c.name + "\"";
    // The order of these calls is free, because no mark is part of another: @CONTROLS@ and
    // @CONTROL_NAMES@ already differ after the shared CONTROL.
    Replace(page, "@INPUTS@", inputs);
    Replace(page, "@CONTROLS@", controls);
    // The brackets turn the list into a JavaScript array. Without controls it is an empty array,
    // and the script's loops over it do nothing.
    Replace(page, "@CONTROL_NAMES@", "[" + names + "]");
    // Wording for the label only: the field itself takes any text and does not hold the operator
    // to these bounds. Bounds of 0 and 31 would read 0x00-0x1F.
    Replace(page, "@SUB_RANGE@", Hex(kRegFirst) + "-" + Hex(kRegLast));
    // The address field starts on the status register, so the read button works before anything is
    // typed. The script sends the text on without making a number of it, so the 0x has to stay.
    Replace(page, "@SUB_START@", Hex(kRegStatus));
    // Decimal, unlike the addresses: a maximum of 255 would read 0-255. The field's own start
    // value, 0, is fixed in the template and must stay within this range.
    Replace(page, "@VALUE_RANGE@", "0-" + std::to_string(kRegValueMax));
    return page;
}

}  // namespace

// Every caller gets the same text, with nothing in it about one viewer or the present moment: the
// rights, the current input, RTSP and recording reach the page later through /state. The reference
// stays good until the program's statics are destroyed, so sending the page needs no copy.
const std::string& PageHtml()
{
    // Built on the first call and kept. The language lets one thread set up a local static while
    // others arriving meanwhile wait, so no lock is needed here. Should Build throw, nothing is
    // kept and the next call builds again.
    static const std::string page = Build();
    return page;
}

}  // namespace web
