// npm's onvif client as camera managers take events: the device's event properties,
// then its 'event' listener (a pull-point subscription it creates, pulls and renews by
// itself). Once the first messages (each topic's state) have come, the card model's
// picture starts moving (the file MOTION made), and once motion is told it stops (the
// file removed). Prints one JSON line per message received (topic, operation, data,
// and the seconds since the motion began or stopped) and a last line with the topics
// of the event properties; ends with status 1 and the error when the client fails or
// 30 s go by.
//   node npm_events.mjs HOST PORT USER PASSWORD MOTION
import { createRequire } from 'node:module';
import fs from 'node:fs';
const require = createRequire(import.meta.url);
const { Cam } = require('onvif');

const [host, port, username, password, motionFile] = process.argv.slice(2);

function fail(what, err) {
  console.error(`${what}: ${err && err.message ? err.message : err}`);
  try { fs.unlinkSync(motionFile); } catch (e) { /* not there */ }
  process.exit(1);
}
setTimeout(() => fail('events', 'not all of motion start and end within 30 s'), 30000).unref();

const cam = new Cam({ hostname: host, port: Number(port), username, password, timeout: 10000, autoconnect: false });
cam.on('eventsError', (err) => fail('eventsError', err));

let changedAt = 0;  // when the picture began or stopped moving
let phase = 'initial';  // initial -> moving -> still -> done
const seen = { initial: 0, moving: 0, still: 0 };

cam.connect((err) => {
  if (err) fail('connect', err);
  cam.getEventProperties((err, properties) => {
    if (err) fail('GetEventProperties', err);
    const topics = Object.keys(properties.topicSet || {}).sort();
    cam.on('event', (message) => {
      const topic = message.topic._;
      const inner = message.message.message;
      const data = inner.data.simpleItem.$;
      const line = {
        topic,
        operation: inner.$.PropertyOperation,
        name: data.Name,
        value: data.Value,
        utc: inner.$.UtcTime instanceof Date ? inner.$.UtcTime.toISOString() : String(inner.$.UtcTime),
        after: changedAt ? (Date.now() - changedAt) / 1000 : null,
      };
      console.log(JSON.stringify(line));
      if (phase === 'initial' && line.value === false && ++seen.initial === 2) {
        phase = 'moving';
        changedAt = Date.now();
        fs.writeFileSync(motionFile, '');
      } else if (phase === 'moving' && line.value === true && ++seen.moving === 2) {
        phase = 'still';
        changedAt = Date.now();
        fs.unlinkSync(motionFile);
      } else if (phase === 'still' && line.value === false && ++seen.still === 2) {
        phase = 'done';
        console.log(JSON.stringify({ topics }));
        cam.removeAllListeners('event');
        cam.unsubscribe(() => process.exit(0));
      }
    });
  });
});
