// The console's live preview player end to end: Chromium plays what the real trevanik captures
// from its synthetic camera and microphone once the fake OBS starts its virtual camera. No stream
// yet, playing, pausing, the virtual camera stopping and starting again, a peer connection that
// fails, and the operator leaving the Monitor view and coming back. Runs inside a private network
// namespace; leaves a screenshot of the Monitor view with live video. The page's timers run on a
// clock the test can stop, so that the reconnect's 2 s are the page's own and not a busy
// machine's.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage, pauseClock, screenshot } from './lib/chromium.mjs';
import { showView, waitForLight, wholeRowsAtTop } from './lib/console-page.mjs';
import {
  PLACEHOLDERS, RECEIVED, player, press, waitForFrames, waitForPlayer, watchWhep,
} from './lib/player.mjs';
import { startRig } from './lib/rig.mjs';
import { holdsFor, waitFor } from './lib/wait.mjs';

const CAPTURED = { width: 640, height: 480 };  // quality "low"
const RETRY_MS = 2000;
// Chromium declares a peer connection failed about 17 s after its peer has gone silent.
const PEER_FAILURE_MS = 40000;

let rig;
let controlDir;
let page;
let errors;
let whep;  // the page's requests under /whep/

async function devices(text) {
  await fs.writeFile(path.join(controlDir, 'devices.txt'), text);
}

function count(piece) {
  return rig.trevanik.output().split(piece).length - 1;
}

// Starts the virtual camera and waits until the media source has acquired or given up.
async function startCamera(outcome) {
  const before = count(outcome);
  await rig.obs.virtualCam(true);
  await waitFor(() => count(outcome) > before, { timeoutMs: 15000, what: `trevanik to log "${outcome}"` });
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
}

const requests = (method) => whep.filter((r) => r.method === method);

async function playLive() {
  await press(page, 'play');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
  return waitForFrames(page, CAPTURED);
}

before(async () => {
  controlDir = await fs.mkdtemp(path.join(os.tmpdir(), 'trevanik-synthetic-'));
  await devices('Synthetic Camera: fail-open\nSynthetic Microphone: fail-record\n');
  rig = await startRig({
    config: {
      mediaSource: {
        videoDeviceIdentifier: 'Synthetic Camera', audioDeviceIdentifier: 'Synthetic Microphone', quality: 'low',
      },
    },
    env: { TREVANIK_SYNTHETIC_DEVICES: path.join(controlDir, 'devices.txt') },
  });
  ({ page, errors } = await openPage(rig.browser, rig.trevanik.url, { drivenClock: true }));
  whep = watchWhep(page);
  await waitForLight(page, 'obs', 'green', 'OBS: Connected (29.0.2)');
});

after(async () => {
  await rig?.stop();
  if (controlDir) await fs.rm(controlDir, { recursive: true, force: true });
});

test('play while no media source is offered: "No Stream Available", light red, no DELETE', async () => {
  await startCamera('Published MediaAcquireFailed event');
  await press(page, 'play');
  const refused = await waitForPlayer(page, (p) => p.overlay === 'No Stream Available', 'the no-stream message');
  assert.deepEqual([refused.tracks, refused.muted], [PLACEHOLDERS, true]);
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
  await holdsFor(500, () => whep.length === 1, 'no further request within 500 ms');
  assert.deepEqual(whep.map((r) => `${r.method} ${r.status}`), ['POST 503']);
  await rig.obs.virtualCam(false);
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
});

test('with the virtual camera on, play decodes the captured picture; pause sends one DELETE', async () => {
  await devices('');
  await startCamera('Feed acquired successfully');
  await press(page, 'pause');  // still playing its placeholders since the refusal
  whep.splice(0);
  const live = await playLive();
  assert.deepEqual([live.tracks, live.muted, live.overlay], [RECEIVED, false, '']);
  const [post] = requests('POST');
  assert.equal(post.status, 201);
  assert.match(post.location, /^\/whep\/[0-9a-f]{32}$/);

  await press(page, 'pause');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  const paused = await waitForPlayer(page, (p) => p.width === 16, 'the placeholders back');
  assert.deepEqual([paused.tracks, paused.muted], [PLACEHOLDERS, true]);
  // 204, or 404 when the server has already seen the browser close its end.
  await waitFor(() => requests('DELETE').length > 0, { what: 'the DELETE' });
  await holdsFor(500, () => requests('DELETE').length === 1, 'no second DELETE within 500 ms');
  assert.deepEqual(requests('DELETE').map((r) => r.path), [post.location]);
});

test('the virtual camera stops: placeholders back, light red; it starts again and play brings the picture back', async () => {
  await playLive();
  const deletes = requests('DELETE').length;
  await rig.obs.virtualCam(false);
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
  // At once, not only when the browser gives the closed connection up.
  const stopped = await waitForPlayer(page, (p) => p.width === 16, 'the placeholders back',
    { timeoutMs: 5000 });
  assert.deepEqual([stopped.tracks, stopped.muted], [PLACEHOLDERS, true]);
  await waitFor(() => requests('DELETE').length === deletes + 1, { what: 'the session deleted' });
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');

  await startCamera('Feed acquired successfully');
  await press(page, 'pause');
  const back = await playLive();
  assert.deepEqual([back.tracks, back.overlay], [RECEIVED, '']);
});

test('a failed peer connection is connected again 2 s later', async () => {
  const live = await waitForFrames(page, CAPTURED);  // still playing since the camera came back
  const posts = requests('POST').length;
  const { location } = requests('POST').at(-1);
  // From here the page's timers fire only when the test moves its clock on.
  await pauseClock(page);
  // The server ends the session by itself, as it does for a peer it gives up on: the browser
  // hears nothing more from it until it declares the connection failed.
  const ended = await fetch(new URL(location, rig.trevanik.url), { method: 'DELETE' });
  assert.equal(ended.status, 204);
  const lost = await waitForPlayer(page, (p) => p.overlay === 'Signal Lost. Reconnecting...',
    'the player to notice the failure', { timeoutMs: PEER_FAILURE_MS });
  assert.deepEqual(lost.tracks, PLACEHOLDERS);
  await waitFor(() => requests('DELETE').at(-1)?.status, { what: 'the failed session\'s DELETE to be answered' });
  const dropped = requests('DELETE').at(-1);
  assert.deepEqual([dropped.path, dropped.status], [location, 404], 'the failed session is deleted (the server ended it already)');
  await page.clock.runFor(RETRY_MS - 1);
  assert.equal(requests('POST').length, posts, `no new POST before ${RETRY_MS} ms`);
  await page.clock.runFor(1);
  await page.clock.resume();
  await waitFor(() => requests('POST').length === posts + 1 && requests('POST').at(-1).status,
    { what: 'the next POST to be answered' });
  const back = await waitForFrames(page, CAPTURED);
  assert.ok(back.frames > live.frames);
  assert.deepEqual([back.tracks, back.overlay], [RECEIVED, '']);
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
});

test('leaving the Monitor view ends the session; coming back gives an idle player that plays again', async () => {
  whep.splice(0);
  await showView(page, 'editor');
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
  await waitFor(() => requests('DELETE').length === 1, { what: 'the DELETE' });
  await showView(page, 'monitor');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  const fresh = await player(page);
  assert.deepEqual([fresh.paused, fresh.muted, fresh.tracks, fresh.disabled], [true, true, PLACEHOLDERS, false]);
  const live = await playLive();
  assert.deepEqual(live.tracks, RECEIVED);
  await waitForFrames(page, { ...CAPTURED, more: 30 });  // a second of motion before the picture is taken
  await wholeRowsAtTop(page);
  const file = await screenshot(page, 'monitor-live');
  console.log(`screenshot: ${file}`);
  assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
