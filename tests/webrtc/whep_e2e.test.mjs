// trevanik's live preview end to end, inside a private network namespace: a running trevanik
// whose synthetic camera and microphone are acquired after the fake OBS's virtual-camera event,
// viewed over WHEP by headless Chromium (a small page of its own, cross-origin) and aiortc at the
// same time; key-frame requests, DELETE, other payload types, refused offers and peers, the
// virtual camera stopping. A STUN server in the namespace stands for the configured one.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startFakeObs } from '../browser/lib/fake-obs.mjs';
import { startProcess } from '../browser/lib/process.mjs';
import { startTrevanik, trevanikConfig } from '../browser/lib/trevanik.mjs';
import { waitFor, within } from '../browser/lib/wait.mjs';
import { startPeer } from '../support/webrtc_peers/peer.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MAPPED = '203.0.113.9';  // what the STUN server says our address is
const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'POST, DELETE, OPTIONS',
  'access-control-allow-headers': 'Content-Type, Authorization',
  'access-control-expose-headers': 'Location',
};

let stun;
let obs;
let trevanik;
let whep;

function count(text, piece) {
  return text.split(piece).length - 1;
}

async function post(body, contentType = 'application/sdp') {
  const res = await fetch(whep, { method: 'POST', body, headers: { 'Content-Type': contentType } });
  return { status: res.status, headers: Object.fromEntries(res.headers), body: await res.text() };
}

function assertCors(headers) {
  for (const [name, value] of Object.entries(CORS)) assert.equal(headers[name], value, name);
}

// How long a headless Chromium may take to start and send its offer. On two busy cores, a browser
// started beside another peer that is already taking the picture has waited over half a minute
// for its first page; alone it starts in a few seconds.
const BROWSER_START_MS = 120000;

const decodes = (s) => s.video.frames >= 10 && s.video.width === 640 && s.video.height === 480
  && s.audio.energy > 0;

before(async () => {
  stun = startProcess('/usr/bin/python3',
    [path.join(HERE, '../support/webrtc_peers/stun_server.py'), '10.200.0.2', '3478', '--mapped', MAPPED],
    { input: true, stderr: 'inherit', name: 'stun_server.py' });
  await within(new Promise((resolve) => stun.onLine(resolve)), 30000, 'the STUN server to listen');
  obs = await startFakeObs();
  trevanik = await startTrevanik({
    config: trevanikConfig({
      obs: { port: obs.port },
      webServer: { stunServer: 'stun:10.200.0.2:3478' },
      mediaSource: {
        videoDeviceIdentifier: 'Synthetic Camera',
        audioDeviceIdentifier: 'Synthetic Microphone',
        quality: 'low',
      },
    }),
    env: { TREVANIK_SYNTHETIC_DEVICES: '1' },
  });
  whep = `${trevanik.url}whep/`;
});

after(async () => {
  const exit = await trevanik?.stop();
  await obs?.stop();
  await stun?.end({ input: '' });
  assert.equal(exit?.code, 0, exit?.output);
});

test('before the virtual camera runs a POST is answered 503 with the CORS headers', async () => {
  const r = await post('v=0\r\n');
  assert.equal(r.status, 503);
  assert.equal(r.body, 'Media source is not ready yet, please try again shortly\n');
  assertCors(r.headers);
});

test('Chromium and aiortc play at once; a PLI brings a key frame; DELETE ends a session', async () => {
  await obs.virtualCam(true);
  await trevanik.waitForOutput('Feed acquired successfully', { timeoutMs: 15000 });

  // The browser is given its answer first, the slower of the two to start; then both play at once.
  const chromium = startPeer('chromium', { whep });
  let aiortc;
  try {
    // The page read the answer and its location across origins: the CORS headers let it.
    const fromPage = await chromium.next('answered', { timeoutMs: BROWSER_START_MS });
    assert.equal(fromPage.status, 201, fromPage.body);
    assert.match(fromPage.location, /^\/whep\/[0-9a-f]{32}$/);
    aiortc = startPeer('aiortc', { whep });
    const answered = await aiortc.next('answered');
    assert.equal(answered.status, 201, answered.body);
    assert.match(answered.location, /^\/whep\/[0-9a-f]{32}$/);
    // The configured STUN server was asked: its answer is a candidate.
    assert.match(answered.body, new RegExp(`a=candidate:.* ${MAPPED.replaceAll('.', '\\.')} .* typ srflx`));

    const seen = await aiortc.statsUntil(decodes);
    await chromium.statsUntil(decodes);
    const later = await chromium.statsUntil((s) => s.video.frames > 40);
    assert.ok(later.video.frames > 40);

    aiortc.send({ type: 'pli' });
    await aiortc.statsUntil((s) => s.video.keyFrames > seen.video.keyFrames, { timeoutMs: 5000 });

    const before = count(trevanik.output(), 'Closing peer connection for session');
    aiortc.send({ type: 'close' });
    assert.equal((await aiortc.next('deleted')).status, 204);
    assert.equal(await aiortc.finish(), 0);
    await waitFor(() => count(trevanik.output(), 'Closing peer connection for session') > before,
      { what: 'the session to close' });
    // The other viewer goes on.
    const frames = (await chromium.next('stats')).video.frames;
    await chromium.statsUntil((s) => s.video.frames > frames + 30);

    const again = await fetch(new URL(answered.location, whep), { method: 'DELETE' });
    assert.equal(again.status, 404);
    assert.equal(await again.text(), 'Session not found\n');
    chromium.send({ type: 'close' });
    assert.equal((await chromium.next('deleted')).status, 204);
    assert.equal(await chromium.finish(), 0);
  } finally {
    aiortc?.kill();
    chromium.kill();
  }
});

test('offers numbering VP8 120 and Opus 109 still play', async () => {
  for (const kind of ['aiortc', 'chromium']) {
    const peer = startPeer(kind, { whep, offerEdit: 'VP8=120,opus=109' });
    try {
      assert.equal((await peer.next('answered', { timeoutMs: BROWSER_START_MS })).status, 201);
      await peer.statsUntil(decodes);
      peer.send({ type: 'close' });
      assert.equal(await peer.finish(), 0);
    } finally {
      peer.kill();
    }
  }
});

test('offers that cannot be answered get a clear error and leave no session', async () => {
  const offer = await new Promise((resolve, reject) => {
    const peer = startPeer('aiortc');
    peer.next('offer').then((m) => resolve(m.sdp), reject).finally(() => peer.kill());
  });
  const without = (prefix) => offer.split('\r\n').filter((l) => !l.startsWith(prefix)).join('\r\n');
  const cases = [
    ['not SDP', 'hello', 400, 'Invalid SDP Offer\n'],
    ['no audio or video', 'v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n', 400, 'Invalid SDP Offer\n'],
    ['no BUNDLE', without('a=group:BUNDLE'), 400, 'Invalid SDP Offer\n'],
    ['no fingerprint', without('a=fingerprint'), 400, 'Invalid SDP Offer\n'],
  ];
  const closedBefore = count(trevanik.output(), 'Closing peer connection for session');
  const postsBefore = count(trevanik.output(), 'WHEP POST request received');
  for (const [name, body, status, text] of cases) {
    const r = await post(body);
    assert.equal(r.status, status, name);
    assert.equal(r.body, text, name);
    assertCors(r.headers);
  }
  await waitFor(() => count(trevanik.output(), 'Closing peer connection for session')
    >= closedBefore + cases.length, { what: 'every refused session to close' });

  // A body far over the server's limit cannot be read: refused before any session is made.
  const closed = count(trevanik.output(), 'Closing peer connection for session');
  const big = await post(`v=0\r\n${'a=x\r\n'.repeat(2 * 1024 * 1024 / 5)}`);
  assert.equal(big.status, 400);
  assert.equal(big.body, 'Failed to read SDP offer\n');
  assertCors(big.headers);
  assert.equal(count(trevanik.output(), 'WHEP POST request received'),
    postsBefore + cases.length + 1);
  assert.equal(count(trevanik.output(), 'Closing peer connection for session'), closed);
});

test('a viewer that vanishes without a word never ends the picture for another', async () => {
  const staying = startPeer('chromium', { whep });
  let leaving;
  try {
    assert.equal((await staying.next('answered', { timeoutMs: BROWSER_START_MS })).status, 201);
    await staying.statsUntil(decodes);
    leaving = startPeer('aiortc', { whep });
    await leaving.statsUntil(decodes);
    leaving.kill();
    const frames = (await staying.next('stats')).video.frames;
    await staying.statsUntil((s) => s.video.frames > frames + 90, { timeoutMs: 8000 });
    assert.equal(count(trevanik.output(), 'Published MediaSourceLost event'), 0);
    staying.send({ type: 'close' });
    assert.equal(await staying.finish(), 0);
  } finally {
    staying.kill();
    leaving?.kill();
  }
});

test('a peer whose certificate does not match its offer is dropped and gets no media', async () => {
  const peer = startPeer('aiortc', { whep, wrongFingerprint: true });
  try {
    assert.equal((await peer.next('answered')).status, 201);
    await trevanik.waitForOutput("the peer's certificate does not match its fingerprint",
      { timeoutMs: 15000 });
    await trevanik.waitForOutput('Session entered failed/closed state, cleaning up.');
    peer.send({ type: 'close' });
    await peer.finish();
    for (const m of peer.messages.filter((x) => x.type === 'stats')) {
      assert.equal(m.video.frames, 0);
    }
  } finally {
    peer.kill();
  }
});

test('the virtual camera stopping ends every session', async () => {
  const peer = startPeer('chromium', { whep });
  try {
    assert.equal((await peer.next('answered', { timeoutMs: BROWSER_START_MS })).status, 201);
    await peer.statsUntil(decodes);
    await obs.virtualCam(false);
    await trevanik.waitForOutput('Closing all WebRTC sessions', { timeoutMs: 15000 });
    // Nothing more arrives: three reports in a row (the peer sends one every 250 ms) count the
    // same frames.
    const still = [];
    await peer.statsUntil((s) => {
      still.push(s.video.frames);
      return still.length >= 3 && still.slice(-3).every((n) => n === still.at(-1));
    }, { timeoutMs: 10000 });
    const r = await post('v=0\r\n');
    assert.equal(r.status, 503);
  } finally {
    peer.kill();
  }
});
