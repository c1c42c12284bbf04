// Five of npm's onvif clients from one address take events at once, as five camera
// managers would: each its own pull-point subscription, pulling PT1M. serve lets four
// pulls of an address wait; the fifth client's pull is refused, and the client (which
// answers a failed pull by unsubscribing and subscribing again at once) goes round its
// loop. Counts each client's requests over SECONDS once all listen, and its errors;
// prints one JSON line: {"seconds", "requests": [...], "errors": [...], "error"}.
//   node npm_busy.mjs HOST PORT USER PASSWORD SECONDS
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const { Cam } = require('onvif');

const [host, port, username, password, seconds] = process.argv.slice(2);
const kClients = 5;
setTimeout(() => { console.error('the clients did not connect within 20 s'); process.exit(1); }, 20000).unref();

function connect() {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ hostname: host, port: Number(port), username, password, timeout: 90000, autoconnect: false });
    cam.connect((err) => (err ? reject(err) : resolve(cam)));
  });
}

const cams = [];
for (let i = 0; i < kClients; ++i) cams.push(await connect());
const requests = cams.map(() => 0);
const errors = cams.map(() => 0);
let error = '';
cams.forEach((cam, i) => {
  cam.on('rawRequest', () => { ++requests[i]; });
  cam.on('eventsError', (err) => { ++errors[i]; error = err && err.message ? err.message : String(err); });
  cam.on('event', () => {});
});
setTimeout(() => {
  console.log(JSON.stringify({ seconds: Number(seconds), requests, errors, error }));
  process.exit(0);
}, Number(seconds) * 1000);
