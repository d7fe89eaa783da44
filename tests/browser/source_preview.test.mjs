// Source previews in the task dialog with the real trevanik and the real parvolet: a media file
// made with the ffmpeg command and a live SRT stream that the ffmpeg command serves on loopback
// play in the dialog, stop on request and leave no preview folder behind; a long file plays from
// its start while its playlist still grows; a file that does not exist is reported as soon as
// parvolet gives up on it, and a page whose server refuses the connection with the address first.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import dgram from 'node:dgram';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { openPage, pauseClock, screenshot } from './lib/chromium.mjs';
import { showView, wholeRowsAtTop } from './lib/console-page.mjs';
import { startProcess } from './lib/process.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, program, scheduleDocument } from './lib/schedule.mjs';
import {
  cutOffInDialog, eventElement, openEvent, showTab, waitForDialogClosed,
} from './lib/task-dialog.mjs';
import { waitFor } from './lib/wait.mjs';

let media;
let longMedia;
let mediaDir;
let srtPort;
let refusedUrl;
let sender;
let rig;
let trevanik;
let browser;

// A UDP port that was free a moment ago, for the SRT listener.
async function freeUdpPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

before(async () => {
  mediaDir = await fs.mkdtemp(path.join(os.tmpdir(), 'trevanik-media-'));
  media = path.join(mediaDir, 'clip.mp4');
  await promisify(execFile)('ffmpeg', [
    '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440', '-t', '10',
    '-c:v', 'libx264', '-preset', 'veryfast', '-g', '60', '-c:a', 'aac', media,
  ]);
  // An hour of H.264, which parvolet copies hundreds of times faster than it plays: when the
  // player first loads the playlist it names minutes of segments and is still growing.
  longMedia = path.join(mediaDir, 'long.mp4');
  await promisify(execFile)('ffmpeg', [
    '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=2', '-t', '3600',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '4', longMedia,
  ]);
  srtPort = await freeUdpPort();
  // A port that was listened on a moment ago: nothing is there now, so connections are refused.
  const closed = net.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  refusedUrl = `http://127.0.0.1:${closed.address().port}/`;
  await new Promise((resolve) => closed.close(resolve));
  sender = startProcess('ffmpeg', [
    '-loglevel', 'quiet', '-re', '-stream_loop', '-1', '-i', media, '-c', 'copy', '-f', 'mpegts',
    `srt://127.0.0.1:${srtPort}?mode=listener`,
  ]);

  const today = new Date();
  rig = await startRig({
    schedule: scheduleDocument([
      program({ id: 'clip', title: 'Clip', start: atLocal(today, 9), end: atLocal(today, 9, 59, 59),
        inputKind: 'ffmpeg_source', uri: media }),
      program({ id: 'live', title: 'Live', start: atLocal(today, 11), end: atLocal(today, 11, 59, 59),
        inputKind: 'ffmpeg_source', uri: `srt://127.0.0.1:${srtPort}` }),
      program({ id: 'long', title: 'Long', start: atLocal(today, 13), end: atLocal(today, 13, 59, 59),
        inputKind: 'ffmpeg_source', uri: longMedia }),
      program({ id: 'missing', title: 'Missing', start: atLocal(today, 15), end: atLocal(today, 15, 59, 59),
        inputKind: 'ffmpeg_source', uri: path.join(mediaDir, 'missing.mp4') }),
      program({ id: 'refused', title: 'Refused', start: atLocal(today, 17), end: atLocal(today, 17, 59, 59),
        inputKind: 'browser_source', uri: refusedUrl }),
    ]),
  });
  ({ trevanik, browser } = rig);
});

after(async () => {
  await sender?.end({ signal: 'SIGTERM' });
  if (mediaDir) await fs.rm(mediaDir, { recursive: true, force: true });
  await rig?.stop();
});

function video(page) {
  return page.evaluate(() => {
    const v = document.getElementById('preview-video');
    return { hidden: v.hidden, time: v.currentTime, width: v.videoWidth, height: v.videoHeight, paused: v.paused };
  });
}

// What a preview that does not play shows: the player's state, the play button's text, the
// preview's files and the end of trevanik's output.
async function previewState(page, folder) {
  const player = await page.evaluate(() => {
    const v = document.getElementById('preview-video');
    const ranges = [];
    for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
    return { time: v.currentTime, readyState: v.readyState, paused: v.paused, buffered: ranges,
      error: v.error?.message, button: document.getElementById('preview-play').textContent };
  }).catch((e) => ({ unreadable: e.message }));
  const files = await fs.readdir(trevanik.path(folder)).catch(() => []);
  return `player ${JSON.stringify(player)}, files ${files.join(' ')}\n` +
    `trevanik's output ends:\n${trevanik.output().slice(-4000)}`;
}

async function exists(file) {
  return fs.access(file).then(() => true, () => false);
}

// Plays the open dialog's preview; resolves once its video has played a while at 1280x720.
async function playPreview(page, folder) {
  await showTab(page, 'Preview');
  await page.click('#preview-play');
  assert.equal(await page.isVisible('#preview-loading'), true);
  assert.equal(await page.textContent('#preview-loading-text'), 'Generating preview...');
  await waitFor(async () => (await video(page)).time > 1.5, { timeoutMs: 30000, what: 'the preview to play' })
    .catch(async (e) => {
      throw new Error(`${e.message}: ${await previewState(page, folder)}`);
    });
  const first = await video(page);
  const later = await waitFor(async () => {
    const now = await video(page);
    return now.time > first.time + 0.5 && now;
  }, { timeoutMs: 30000, what: `the preview to play on from ${first.time} s` });
  assert.deepEqual([later.width, later.height], [1280, 720]);
  assert.equal(await page.isVisible('#preview-stop'), true);
  assert.equal(await page.isVisible('#preview-play'), false);
  assert.equal(await exists(trevanik.path(folder)), true);
}

async function stopPreviewAndCheck(page, folder) {
  await page.click('#preview-stop');
  assert.equal(await page.isVisible('#preview-play'), true);
  assert.equal((await video(page)).hidden, true);
  await waitFor(async () => !(await exists(trevanik.path(folder))), { what: `${folder} to be removed` });
}

test('a media file previews in the dialog and stops on request', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await showView(page, 'editor');
  await openEvent(page, 'Clip');
  await playPreview(page, 'hls/preview-1');
  assert.deepEqual(await cutOffInDialog(page), []);
  await wholeRowsAtTop(page);
  const shot = await screenshot(page, 'task-dialog-preview-playing');
  assert.ok(await exists(shot));
  await stopPreviewAndCheck(page, 'hls/preview-1');

  // Leaving the Preview tab stops a playing preview too; coming back, it plays again.
  await playPreview(page, 'hls/preview-2');
  await showTab(page, 'General');
  await waitFor(async () => !(await exists(trevanik.path('hls/preview-2'))), { what: 'preview-2 to be removed' });
  await showTab(page, 'Preview');
  assert.equal(await page.isVisible('#preview-play'), true);
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(errors, []);
});

test('a live SRT stream previews in the dialog, also read-only from the Monitor view', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await eventElement(page, 'monitor', 'Live').click();
  await page.locator('#task-modal').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#task-modal-title'), 'Event Information');
  await playPreview(page, 'hls/preview-3');
  await stopPreviewAndCheck(page, 'hls/preview-3');
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(await fs.readdir(trevanik.path('hls')), []);
  assert.deepEqual(errors, []);
});

test('a source that yields nothing shows the server\'s error on the play button for 5 s', async () => {
  const { page } = await openPage(browser, trevanik.url, { drivenClock: true });
  await showView(page, 'editor');
  await openEvent(page, 'Clip');
  await showTab(page, 'Preview');
  // From here the page's timers fire only as the test moves its clock on.
  await pauseClock(page);
  // What the server would answer after its time-out, raised as the page's client raises it.
  await page.click('#preview-play');
  await page.evaluate(() => document.dispatchEvent(
    new CustomEvent('preview:error', { detail: { error: 'preview generation timed out after 30s.' } })));
  assert.equal(await page.isVisible('#preview-loading'), false);
  assert.equal(await page.textContent('#preview-play'), '⚠ preview generation timed out after 30s.');
  assert.equal(await page.isDisabled('#preview-play'), true);
  await page.clock.runFor(4999);
  assert.equal(await page.textContent('#preview-play'), '⚠ preview generation timed out after 30s.', 'for 5 s');
  await page.clock.runFor(1);
  assert.equal(await page.textContent('#preview-play'), '▶ Preview Source', 'then no longer');
  assert.equal(await page.isEnabled('#preview-play'), true);
  await page.clock.resume();
  await page.click('#task-cancel');
});

// Joining the growing playlist at its live edge, the player would be minutes into the file; from
// the start it can be no further in than the time it has been playing.
test('a long file that is still being segmented plays from its start', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await showView(page, 'editor');
  await openEvent(page, 'Long');
  await showTab(page, 'Preview');
  const before = new Set(await fs.readdir(trevanik.path('hls')));
  // The file can be no further in than the time since the preview was asked for; the time since
  // the test saw it ready would be shorter than the time it has played on a busy machine.
  const askedAt = Date.now();
  await page.click('#preview-play');
  await page.waitForFunction(() => document.getElementById('task-modal').dataset.preview === 'playing',
    null, { timeout: 30000 });
  const [folder] = (await fs.readdir(trevanik.path('hls'))).filter((name) => !before.has(name));
  assert.ok(folder, 'the preview\'s folder');
  await waitFor(async () => (await video(page)).time > 2, { timeoutMs: 20000, what: 'the preview to play' });
  const shown = await page.evaluate(() => {
    const v = document.getElementById('preview-video');
    const style = getComputedStyle(v);
    const box = v.getBoundingClientRect();
    return {
      display: style.display, visibility: style.visibility, width: box.width, height: box.height,
      time: v.currentTime, bufferedFrom: v.buffered.length ? v.buffered.start(0) : null,
    };
  });
  const askedFor = (Date.now() - askedAt) / 1000;
  assert.ok(shown.time <= askedFor + 1, `at ${shown.time} s of the file ${askedFor} s after asking`);
  assert.ok(shown.bufferedFrom !== null && shown.bufferedFrom < 1, `buffered from ${shown.bufferedFrom} s`);
  assert.notEqual(shown.display, 'none');
  assert.equal(shown.visibility, 'visible');
  assert.ok(shown.width > 100 && shown.height > 50, `shown at ${shown.width}x${shown.height}`);
  assert.deepEqual(await cutOffInDialog(page), []);
  await wholeRowsAtTop(page);
  const shot = await screenshot(page, 'task-dialog-preview-from-start');
  assert.ok(await exists(shot));
  await stopPreviewAndCheck(page, `hls/${folder}`);
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(errors, []);
});

// parvolet gives up on a missing file at once, and so does the preview: its last words are on the
// play button within seconds, not after the 30 s wait for a first segment.
test('a file that does not exist is reported at once with parvolet\'s own words', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await showView(page, 'editor');
  await openEvent(page, 'Missing');
  await showTab(page, 'Preview');
  const before = await fs.readdir(trevanik.path('hls'));
  const clickedAt = Date.now();
  await page.click('#preview-play');
  await page.waitForFunction(() => document.getElementById('preview-play').textContent.startsWith('⚠'),
    null, { timeout: 15000 });
  assert.ok(Date.now() - clickedAt < 15000);
  const text = await page.textContent('#preview-play');
  assert.match(text, /^⚠ parvolet exited before the preview was ready\nStderr: [^]*Input file does not exist: /);
  assert.equal(await page.isVisible('#preview-loading'), false);
  // parvolet's words take three lines: a taller window gives the dialog room for all of its rows.
  await page.setViewportSize({ width: 1280, height: 960 });
  assert.deepEqual(await cutOffInDialog(page), []);
  await wholeRowsAtTop(page);
  const shot = await screenshot(page, 'task-dialog-preview-missing-file');
  assert.ok(await exists(shot));
  await waitFor(async () => (await fs.readdir(trevanik.path('hls'))).every((name) => before.includes(name)),
    { what: 'the failed preview\'s folder to be removed' });
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(errors, []);
});

// What the operator reads first is what failed: the page's address, before any line of the
// encoders that parvolet had set up by then.
test('a page whose server refuses the connection is reported with its address first', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await showView(page, 'editor');
  await openEvent(page, 'Refused');
  await showTab(page, 'Preview');
  await page.click('#preview-play');
  await page.waitForFunction(() => document.getElementById('preview-play').textContent.startsWith('⚠'),
    null, { timeout: 90000 });
  const lines = (await page.textContent('#preview-play')).split('\n');
  assert.equal(lines[0], '⚠ parvolet exited before the preview was ready');
  assert.match(lines[1], new RegExp(`^Stderr: \\[[^\\]]+\\] \\[ERROR\\] Failed to load URL: ${refusedUrl}$`));
  assert.match(lines[2], /\[ERROR\] Error: net::ERR_CONNECTION_REFUSED$/);
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(errors, []);
});

// A message on the play button belongs to the dialog that showed it: a dialog opened within its
// 5 s starts with the play button ready, and a message of the new dialog keeps its whole 5 s.
test('a dialog opened while another program\'s error shows starts with its play button ready', async () => {
  const { page, errors } = await openPage(browser, trevanik.url, { drivenClock: true });
  await showView(page, 'editor');
  // From here the page's timers fire only as the test moves its clock on.
  await pauseClock(page);
  const failToPreview = async () => {
    await openEvent(page, 'Missing');
    await showTab(page, 'Preview');
    await page.click('#preview-play');
    await page.waitForFunction(() => document.getElementById('preview-play').textContent.startsWith('⚠'),
      null, { timeout: 15000 });
  };
  const playButton = () => page.$eval('#preview-play', (b) => ({
    text: b.textContent, disabled: b.disabled, colour: b.style.backgroundColor,
  }));
  const ready = { text: '▶ Preview Source', disabled: false, colour: '' };
  const close = async () => {
    await page.click('#task-cancel');
    await waitForDialogClosed(page);
  };

  await failToPreview();
  await page.clock.runFor(1000);
  await close();
  await openEvent(page, 'Clip');
  await showTab(page, 'Preview');
  assert.deepEqual(await playButton(), ready);
  await close();

  // 1 s into the first message's 5 s: its end must not end this one early.
  await failToPreview();
  await page.clock.runFor(4999);
  assert.match((await playButton()).text, /^⚠ parvolet exited before the preview was ready/, 'for 5 s');
  await page.clock.runFor(1);
  assert.deepEqual(await playButton(), ready, 'then no longer');
  await page.clock.resume();
  await close();
  assert.deepEqual(errors, []);
});
