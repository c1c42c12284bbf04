// npm's onvif client, as camera managers use it: connect to serve's device service
// with credentials, then the device's information, its profiles, the first profile's
// stream and snapshot addresses. Prints what it got as JSON on one line; any error
// from the client ends it with status 1 and the error.
//   node npm_client.mjs HOST PORT USER PASSWORD wssecurity|digest
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const { Cam } = require('onvif');

const [host, port, username, password, mode] = process.argv.slice(2);

function fail(what, err) {
  console.error(`${what}: ${err && err.message ? err.message : err}`);
  process.exit(1);
}

const cam = new Cam({
  hostname: host,
  port: Number(port),
  username,
  password,
  useWSSecurity: mode !== 'digest',
  timeout: 10000,
  autoconnect: false,
});
const warnings = [];
cam.on('warning', (w) => warnings.push(String(w)));

cam.connect((err) => {
  if (err) fail('connect', err);
  cam.getDeviceInformation((err, info) => {
    if (err) fail('GetDeviceInformation', err);
    cam.getStreamUri({ protocol: 'RTSP' }, (err, stream) => {
      if (err) fail('GetStreamUri', err);
      cam.getSnapshotUri((err, snapshot) => {
        if (err) fail('GetSnapshotUri', err);
        const profiles = (cam.profiles || []).map((p) => ({
          token: p.$ && p.$.token,
          encoding: p.videoEncoderConfiguration && p.videoEncoderConfiguration.encoding,
          width: p.videoEncoderConfiguration && p.videoEncoderConfiguration.resolution.width,
          height: p.videoEncoderConfiguration && p.videoEncoderConfiguration.resolution.height,
          bitrate: p.videoEncoderConfiguration && p.videoEncoderConfiguration.rateControl.bitrateLimit,
        }));
        console.log(JSON.stringify({
          manufacturer: info.manufacturer,
          model: info.model,
          firmware: info.firmwareVersion,
          serial: info.serialNumber,
          profiles,
          videoSources: (cam.videoSources || []).length,
          streamUri: stream.uri,
          snapshotUri: snapshot.uri,
          warnings,
        }));
      });
    });
  });
});
