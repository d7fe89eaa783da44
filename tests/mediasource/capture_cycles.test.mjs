// A running trevanik with synthetic capture devices, driven by the fake OBS through ten
// virtual-camera start/stop cycles, one of them with a stalling camera: each start opens the
// devices and offers them, each stop closes them again, and after the last cycle the program holds
// no more threads or descriptors than after the first. The console's "/ws" and the log show each
// state. Run with NODE_OPTIONS=--experimental-websocket (CMake sets it) for Node's WebSocket.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeObs } from '../browser/lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from '../browser/lib/trevanik.mjs';
import { waitFor } from '../browser/lib/wait.mjs';

// trevanik checks each running track every 5 s on its own clock, which a test of the running
// program cannot drive and which logs nothing while it waits on a track.
const HEALTH_PERIOD_MS = 5000;
// The kernel's unit of a thread's start time (USER_HZ).
const TICKS_PER_SECOND = 100;
// A healthy track's check ends within a frame or chunk; one still waiting after this is stuck.
const STUCK_AFTER_MS = 250;

const CYCLES = 10;
const STALL_CYCLE = 6;

let obs;
let trevanik;
let controlDir;
let ws;
const messages = [];

// Threads and open descriptors of the running program.
async function resources(pid) {
  const threads = (await fs.readdir(`/proc/${pid}/task`)).length;
  const fds = (await fs.readdir(`/proc/${pid}/fd`)).length;
  return { threads, fds };
}

// Each thread of the running program with the time it started, in ticks since boot.
async function threadStarts(pid) {
  const starts = new Map();
  for (const tid of await fs.readdir(`/proc/${pid}/task`)) {
    try {
      const stat = await fs.readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      // Field 22; the fields are counted from after the name, which may hold spaces.
      starts.set(tid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return starts;
}

// Waits until a health check is stuck on a track: its reader is a thread started at least a
// second after every thread the program has now (the track monitors started last), still there
// STUCK_AFTER_MS after it was first seen. The camera's driver keeps the last two frames from before
// a stall, so the first two checks of a stalled camera find one each: the first to wait is the
// third.
async function healthCheckStuck(pid) {
  const newest = Math.max(...(await threadStarts(pid)).values());
  const firstSeen = new Map();
  await waitFor(async () => {
    const now = Date.now();
    for (const [tid, start] of await threadStarts(pid)) {
      if (start < newest + TICKS_PER_SECOND) continue;
      if (!firstSeen.has(tid)) firstSeen.set(tid, now);
      if (now - firstSeen.get(tid) >= STUCK_AFTER_MS) return true;
    }
    return false;
  }, { timeoutMs: 3 * HEALTH_PERIOD_MS + 30000, what: 'a health check stuck on the stalled camera' });
}

function count(text, piece) {
  return text.split(piece).length - 1;
}

async function waitForCount(piece, n, timeoutMs = 15000) {
  await waitFor(() => count(trevanik.output(), piece) >= n,
    { timeoutMs, what: `${n} lines with "${piece}"` });
}

function waitForMessage(action, n) {
  return waitFor(() => messages.filter((m) => m.action === action).length >= n,
    { timeoutMs: 10000, what: `${n} "${action}" messages on /ws` });
}

async function status() {
  const before = messages.filter((m) => m.action === 'currentStatus').length;
  ws.send(JSON.stringify({ action: 'getStatus', payload: {} }));
  await waitForMessage('currentStatus', before + 1);
  return messages.filter((m) => m.action === 'currentStatus').at(-1).payload;
}

before(async () => {
  controlDir = await fs.mkdtemp(path.join(os.tmpdir(), 'trevanik-synthetic-'));
  await fs.writeFile(path.join(controlDir, 'devices.txt'), '');
  obs = await startFakeObs();
  trevanik = await startTrevanik({
    config: trevanikConfig({
      obs: { port: obs.port },
      mediaSource: {
        videoDeviceIdentifier: 'Synthetic Camera',
        audioDeviceIdentifier: 'Synthetic Microphone',
        quality: 'low',
      },
    }),
    env: { TREVANIK_SYNTHETIC_DEVICES: path.join(controlDir, 'devices.txt') },
  });
  ws = new WebSocket(`${trevanik.url.replace('http', 'ws')}ws`);
  ws.onmessage = (e) => messages.push(JSON.parse(e.data));
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  await waitFor(async () => (await status()).obsConnected, { what: 'trevanik to reach OBS' });
});

after(async () => {
  ws?.close();
  const exit = await trevanik?.stop();
  await obs?.stop();
  await fs.rm(controlDir, { recursive: true, force: true });
  assert.equal(exit?.code, 0, exit?.output);
});

test('each virtual-camera cycle opens and closes the capture devices', async () => {
  const idle = await resources(trevanik.child.pid);
  let afterFirst;
  for (let cycle = 1; cycle <= CYCLES; cycle += 1) {
    const stall = cycle === STALL_CYCLE;
    await fs.writeFile(path.join(controlDir, 'devices.txt'),
      stall ? 'Synthetic Camera: stall-after=10\n' : '');

    await obs.virtualCam(true);
    await waitForMessage('virtualCamStarted', cycle);
    await waitForCount('Feed acquired successfully', cycle);
    assert.equal((await status()).virtualCamActive, true);
    const ready = trevanik.output();
    assert.match(ready, /Feed acquired successfully.*videoDevice=Synthetic Camera/);
    if (stall) {
      // A health check's reader waits on the stalled camera while we release.
      await waitForCount('Starting track monitor trackType=video', cycle);
      await waitForCount('Starting track monitor trackType=audio', cycle);
      await healthCheckStuck(trevanik.child.pid);
    }

    await obs.virtualCam(false);
    await waitForMessage('virtualCamStopped', cycle);
    await waitForCount('Published MediaSourceStopped event', cycle);
    assert.equal((await status()).virtualCamActive, false);

    const pid = trevanik.child.pid;
    if (cycle === 1) {
      // Threads of the cycle's tracks end shortly after the release.
      await waitFor(async () => (await resources(pid)).threads <= idle.threads,
        { what: `the threads of the first cycle to end (${idle.threads} before it)` });
      afterFirst = await resources(pid);
    }
  }
  const text = trevanik.output();
  assert.equal(count(text, 'Feed acquired successfully'), CYCLES);
  assert.equal(count(text, 'Published MediaSourceReady event hasVideo=true hasAudio=true'), CYCLES);
  assert.equal(count(text, 'Published MediaSourceStopped event reason=state transition to releasing'),
    CYCLES);
  assert.equal(count(text, 'Acquisition failed'), 0);

  const pid = trevanik.child.pid;
  await waitFor(async () => {
    const now = await resources(pid);
    return now.threads <= afterFirst.threads && now.fds <= afterFirst.fds;
  }, {
    timeoutMs: 10000,
    what: `threads and descriptors back to ${JSON.stringify(afterFirst)}`,
  }).catch(async (e) => {
    throw new Error(`${e.message}: now ${JSON.stringify(await resources(pid))}`);
  });
});
