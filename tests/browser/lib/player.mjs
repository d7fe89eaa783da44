// Reading and driving the console's live preview player (#live-preview) from a playwright page.
//
// player(page) -> Promise<{ paused, muted, width, height, frames, tracks, overlay, disabled }>
//   The video element's state: width and height of the picture it shows, frames decoded so far,
//   tracks of its stream as "video:placeholder", "audio:placeholder" or "video:received" ...
//   (none when the video has no stream), overlay text ('' when hidden), and whether the video is
//   gated off (takes no pointer input).
// press(page, 'play' | 'pause')
//   Clicks the video as an operator does, once it shows a picture; the click toggles between
//   playing and paused, so the video must be in the other state.
// waitForPlayer(page, check, what, { timeoutMs = 10000 }) -> info
//   Polls player(page) until check(info) holds.
// waitForFrames(page, { width, height, more = 15 }) -> info
//   Waits until the video shows a picture of that size and has decoded `more` further frames.
// watchWhep(page) -> [entry]
//   From now on collects the page's requests under "/whep/", in order: { method, path, request,
//   status, location } (status and location once answered).
import assert from 'node:assert/strict';

import { waitFor } from './wait.mjs';

export function player(page) {
  return page.evaluate(() => {
    const video = document.querySelector('#live-preview video');
    const overlay = document.querySelector('#live-preview .live-preview-overlay');
    const origin = (t) => {
      if (t.kind === 'video' && globalThis.CanvasCaptureMediaStreamTrack
          && t instanceof CanvasCaptureMediaStreamTrack) return 'placeholder';
      if (t.kind === 'audio' && t.label === 'MediaStreamAudioDestinationNode') return 'placeholder';
      return 'received';
    };
    return {
      paused: video.paused,
      muted: video.muted,
      width: video.videoWidth,
      height: video.videoHeight,
      frames: video.getVideoPlaybackQuality().totalVideoFrames,
      tracks: video.srcObject ? video.srcObject.getTracks().map((t) => `${t.kind}:${origin(t)}`).sort() : [],
      overlay: overlay && !overlay.hidden ? overlay.textContent : '',
      disabled: getComputedStyle(video).pointerEvents === 'none',
    };
  });
}

export const PLACEHOLDERS = ['audio:placeholder', 'video:placeholder'];
export const RECEIVED = ['audio:received', 'video:received'];

export async function press(page, action) {
  // A video that shows no picture yet ignores a click on it (a busy page may not have shown its
  // placeholder yet), so the click waits for one.
  const before = await waitForPlayer(page, (p) => p.width > 0, `press ${action}: a picture to click on`);
  assert.equal(before.paused, action === 'play', `press ${action}: the video is ${before.paused ? 'paused' : 'playing'}`);
  await page.click('#live-preview video');
  // The video turns at once when the click is handled; a busy page may handle it late.
  await waitForPlayer(page, (p) => p.paused === (action === 'pause'), `press ${action}: the video to turn`,
    { timeoutMs: 30000 });
}

export async function waitForPlayer(page, check, what, { timeoutMs = 10000 } = {}) {
  let last;
  try {
    return await waitFor(async () => {
      last = await player(page);
      return check(last) && last;
    }, { timeoutMs, intervalMs: 100, what });
  } catch (e) {
    throw new Error(`${e.message}; the player: ${JSON.stringify(last)}`);
  }
}

export async function waitForFrames(page, { width, height, more = 15, timeoutMs = 10000 } = {}) {
  const first = await waitForPlayer(page, (p) => p.width === width && p.height === height,
    `a ${width}x${height} picture`, { timeoutMs });
  return waitForPlayer(page, (p) => p.width === width && p.height === height && p.frames >= first.frames + more,
    `${more} more decoded frames`, { timeoutMs });
}

export function watchWhep(page) {
  const entries = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/whep/')) entries.push({ method: request.method(), path: url.pathname, request });
  });
  page.on('response', (response) => {
    const entry = entries.find((e) => e.request === response.request());
    if (entry) Object.assign(entry, { status: response.status(), location: response.headers().location });
  });
  return entries;
}
