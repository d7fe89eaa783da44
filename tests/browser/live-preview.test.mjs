// The console's live preview player against a stand-in WHEP endpoint whose answers the tests
// script, with a second Chromium page as the sending peer: placeholders, failed POSTs, playing
// and pausing, reconnecting after a peer failure, the stream ending, and a player destroyed at
// every stage. The player's page runs its timers on a clock the test moves on, so that each
// timer fires when the test says and not when a busy machine gets round to it. Runs inside a
// private network namespace.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, openPage, pauseClock } from './lib/chromium.mjs';
import { waitForLight } from './lib/console-page.mjs';
import {
  PLACEHOLDERS, RECEIVED, player, press, waitForFrames, waitForPlayer, watchWhep,
} from './lib/player.mjs';
import { holdsFor, waitFor } from './lib/wait.mjs';
import { startSender, startStandIn } from './lib/whep-stand-in.mjs';

const SENT = { width: 320, height: 240 };
const RETRY_MS = 2000;

let standIn;
let browser;
let sender;
let sessionNumber = 0;

before(async () => {
  standIn = await startStandIn();
  browser = await launchChromium();
  sender = await startSender(browser);
});

after(async () => {
  await browser?.close();
  await standIn?.stop();
});

async function fromSender(offer) {
  sessionNumber += 1;
  return { status: 201, body: await sender.answerFor(offer), location: `/whep/session-${sessionNumber}` };
}

// A fresh page with a player whose peer connections the test can push into a state, as if the
// browser had reported it; the server has said the stream is offered. The page's clock stands
// still: the player's timers fire only in runFor.
async function openPlayer() {
  standIn.requests.length = 0;
  standIn.answer = fromSender;
  const opened = await openPage(browser, standIn.playerUrl,
    { viewport: { width: 420, height: 320 }, drivenClock: true });
  await pauseClock(opened.page);
  const logged = [];
  opened.page.on('console', (m) => logged.push(`${m.type()}: ${m.text()}`));
  await opened.page.evaluate(() => {
    window.peers = [];
    class PushablePeer extends RTCPeerConnection {
      constructor(configuration) {
        super(configuration);
        window.peers.push(this);
        window.configuration = configuration;
      }

      get connectionState() { return this.pushed ?? super.connectionState; }

      push(state) {
        this.pushed = state;
        this.dispatchEvent(new Event('connectionstatechange'));
      }
    }
    window.harness.build({ PeerConnection: PushablePeer });
    window.harness.AppState.setPreviewStatus('available', { fromServer: true });
  });
  return { ...opened, logged };
}

const requests = (method) => standIn.requests.filter((r) => r.method === method);
const peersMade = (page) => page.evaluate(() => window.peers.length);

// The player's timers that fall due in the next ms milliseconds of the page's clock fire.
const runFor = (page, ms) => page.clock.runFor(ms);

// After the one DELETE of a session has arrived: no second one follows within 300 ms.
async function oneDelete(what) {
  const location = `/whep/session-${sessionNumber}`;
  await waitFor(() => requests('DELETE').length > 0, { what: `${what}: the DELETE` });
  await holdsFor(300, () => requests('DELETE').length === 1, `${what}: no second DELETE within 300 ms`);
  assert.deepEqual(requests('DELETE').map((r) => r.path), [location], `${what}: exactly one DELETE, to the Location`);
}

// The browser itself logs every answer that is not a success; the page must print nothing more.
const pageErrors = (errors) => errors.filter((e) => !/Failed to load resource/.test(e));

async function playing(page) {
  await press(page, 'play');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
  return waitForFrames(page, SENT);
}

test('a new player shows black placeholders, muted and paused, and offers two receive-only sections', async () => {
  const { page, context } = await openPlayer();
  const fresh = await waitForPlayer(page, (p) => p.width > 0, 'the placeholder picture');
  assert.deepEqual(
    { paused: fresh.paused, muted: fresh.muted, width: fresh.width, height: fresh.height, tracks: fresh.tracks, overlay: fresh.overlay },
    { paused: true, muted: true, width: 16, height: 9, tracks: PLACEHOLDERS, overlay: '' },
  );
  await playing(page);
  const [post] = requests('POST');
  assert.equal(post.contentType, 'application/sdp');
  assert.deepEqual([...post.body.matchAll(/^m=(\w+) /gm)].map((m) => m[1]), ['video', 'audio']);
  for (const section of post.body.split(/^m=/m).slice(1)) assert.match(section, /^a=recvonly\r$/m);
  assert.deepEqual(await page.evaluate(() => window.configuration.iceServers.map((s) => s.urls)),
    ['stun:stun.l.google.com:19302'], 'one STUN server');
  await context.close();
});

test('a POST that fails leaves an idle player on its placeholders', async () => {
  const cases = [
    { name: 'no stream yet', answer: { status: 503, body: 'Media source is not ready yet, please try again shortly\n' },
      overlay: 'No Stream Available', stays: true, deletes: [], printed: [] },
    { name: 'server error', answer: { status: 500, body: 'Internal server error\n' },
      overlay: 'Connection Error', stays: false, deletes: [], printed: [/^WHEP Connection error: .*Server responded with 500/] },
    { name: 'answer that is not SDP', answer: { status: 201, body: 'not an answer', location: '/whep/broken' },
      overlay: 'Connection Error', stays: false, deletes: ['/whep/broken'], printed: [/^WHEP Connection error: /] },
  ];
  for (const c of cases) {
    const { page, context, errors } = await openPlayer();
    standIn.answer = async () => c.answer;
    await press(page, 'play');
    const failed = await waitForPlayer(page, (p) => p.overlay === c.overlay, `${c.name}: "${c.overlay}"`);
    assert.deepEqual([failed.tracks, failed.muted], [PLACEHOLDERS, true], c.name);
    await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
    await runFor(page, RETRY_MS - 1);
    assert.equal((await player(page)).overlay, c.overlay, `${c.name}: the message is shown for ${RETRY_MS} ms`);
    await runFor(page, 1);
    assert.equal((await player(page)).overlay, c.stays ? c.overlay : '', `${c.name}: then it ${c.stays ? 'stays' : 'goes'}`);
    await runFor(page, 10 * RETRY_MS);
    assert.equal(await peersMade(page), 1, `${c.name}: never retried`);
    assert.equal(requests('POST').length, 1, `${c.name}: never retried`);
    await waitFor(() => requests('DELETE').length >= c.deletes.length, { what: `${c.name}: the DELETE` });
    await holdsFor(300, () => requests('DELETE').length === c.deletes.length, `${c.name}: no further DELETE within 300 ms`);
    assert.deepEqual(requests('DELETE').map((r) => r.path), c.deletes, c.name);
    const printed = pageErrors(errors).map((e) => e.replace(/^console: /, ''));
    assert.equal(printed.length, c.printed.length, `${c.name}: ${printed.join('\n')}`);
    c.printed.forEach((pattern, i) => assert.match(printed[i], pattern, c.name));
    await context.close();
  }
});

test('play shows the received picture; pause ends the session with one DELETE; play brings it back', async () => {
  const { page, context, errors } = await openPlayer();
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  await press(page, 'play');
  await waitForLight(page, 'preview', 'orange', 'Preview: Connecting...', { timeoutMs: 2000 }).catch(() => {});
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
  const live = await waitForFrames(page, SENT);
  assert.deepEqual([live.tracks, live.muted, live.overlay, live.paused], [RECEIVED, false, '', false]);

  await press(page, 'pause');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  const paused = await waitForPlayer(page, (p) => p.width === 16, 'the placeholders back');
  assert.deepEqual([paused.tracks, paused.muted, paused.overlay], [PLACEHOLDERS, true, '']);
  await oneDelete('pause');

  await playing(page);
  assert.equal(requests('POST').length, 2);
  assert.deepEqual(pageErrors(errors), []);
  await context.close();
});

test('a failed peer connection is dropped at once and connected again 2 s later', async () => {
  const { page, context } = await openPlayer();
  const sent = watchWhep(page);
  await playing(page);
  const firstLocation = `/whep/session-${sessionNumber}`;
  await page.evaluate(() => window.peers.at(-1).push('failed'));
  const lost = await player(page);
  assert.equal(lost.overlay, 'Signal Lost. Reconnecting...');
  assert.deepEqual(lost.tracks, PLACEHOLDERS);
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active', { timeoutMs: 500 });  // unchanged
  await waitFor(() => sent.some((r) => r.method === 'DELETE'), { what: 'the failed session\'s DELETE' });
  assert.deepEqual(sent.filter((r) => r.method === 'DELETE').map((r) => r.path), [firstLocation]);
  await runFor(page, RETRY_MS - 1);
  assert.equal(await peersMade(page), 1, `no new connection before ${RETRY_MS} ms`);
  await runFor(page, 1);
  assert.equal(await peersMade(page), 2, `a new connection at ${RETRY_MS} ms`);
  await waitFor(() => sent.filter((r) => r.method === 'POST' && r.status).length === 2,
    { what: 'the second POST to be answered' });
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
  assert.deepEqual((await waitForFrames(page, SENT)).tracks, RECEIVED);
  assert.equal((await player(page)).overlay, '');

  // The operator presses play while the reconnect waits: that connects, the timer then does not.
  await page.evaluate(() => window.peers.at(-1).push('failed'));
  await press(page, 'pause');
  await press(page, 'play');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Active');
  await runFor(page, RETRY_MS);
  assert.equal(await peersMade(page), 3, 'one connection for the play, none for the timer');
  assert.equal(requests('POST').length, 3, 'one POST for the play, none for the timer');
  assert.deepEqual((await waitForFrames(page, SENT)).tracks, RECEIVED);
  await context.close();
});

test('a stream ended by the server returns the player to its placeholders', async () => {
  const cases = [
    { name: 'received video track ends', end: () => {
      const video = document.querySelector('#live-preview video');
      video.srcObject.getVideoTracks()[0].dispatchEvent(new Event('ended'));
    } },
    { name: 'peer connection closed', end: () => window.peers.at(-1).push('closed') },
  ];
  for (const c of cases) {
    const { page, context } = await openPlayer();
    await playing(page);
    await page.evaluate(c.end);
    await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
    const ended = await player(page);
    assert.deepEqual([ended.tracks, ended.muted, ended.overlay], [PLACEHOLDERS, true, ''], c.name);
    await oneDelete(c.name);
    await context.close();
  }
});

test('a destroyed player ends its session and does nothing afterwards', async () => {
  const cases = [
    { name: 'while playing', prepare: (page) => playing(page) },
    { name: 'while waiting to reconnect', prepare: async (page) => {
      await playing(page);
      await page.evaluate(() => window.peers.at(-1).push('failed'));
    } },
    { name: 'while its POST is unanswered', prepare: async (page, release) => {
      standIn.answer = async (offer) => {
        await release;
        return fromSender(offer);
      };
      await press(page, 'play');
      await waitFor(() => requests('POST').length === 1, { timeoutMs: 30000, what: 'the POST' });
    } },
  ];
  for (const c of cases) {
    const { page, context, errors, logged } = await openPlayer();
    let letGo;
    const release = new Promise((resolve) => { letGo = resolve; });
    await c.prepare(page, release);
    const posts = requests('POST').length;
    const peers = await peersMade(page);
    await page.evaluate(() => window.harness.cleanup());
    await waitForLight(page, 'preview', 'red', 'Preview: No Stream');
    // What the server says from now on must stay on the light.
    await page.evaluate(() => window.harness.AppState.setPreviewStatus('available', { fromServer: true }));
    letGo();
    // Past every timer the player could have left behind.
    await runFor(page, 10 * RETRY_MS);
    assert.equal(await peersMade(page), peers, `${c.name}: no connection afterwards`);
    await oneDelete(c.name);
    const gone = await player(page);
    assert.deepEqual(gone.tracks, [], `${c.name}: the video has no source`);
    assert.equal(requests('POST').length, posts, `${c.name}: no POST afterwards`);
    await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)', { timeoutMs: 500 });
    assert.ok(logged.includes('log: WHEPClient destroyed and resources cleaned up'), c.name);
    assert.deepEqual(pageErrors(errors), [], c.name);
    await context.close();
  }
});
