// A page run of parvolet stopped in each phase of its browser's start and while it captures, by
// SIGINT and by SIGTERM, on one core that a busy loop keeps busy: the run ends within moments with
// exit code 0 and a playlist that has ended, and neither a process of its browser nor a folder
// that it or its browser made is left. A page run also leaves the user's home exactly as it was. The phases are held by the run itself (the real Chromium on a busy core takes seconds to
// get through each), by a page server that never answers, and by a browser stand-in that never
// answers; the signal goes when the run's own lines say that the phase has been reached.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { allowedCores, busyLoops, pinnedCommand } from '../browser/lib/busy-cores.mjs';
import { startProcess } from '../browser/lib/process.mjs';
import { waitFor } from '../browser/lib/wait.mjs';

import { servePage, STILL_PAGE } from './fixture_pages.mjs';
import { descendants, processesMentioning, stillRunning } from './leftovers.mjs';

const parvolet = process.env.PARVOLET_BINARY;
// Far above what a stop takes (well under a second on one busy core) and far below what waiting
// for the browser's start took (seven seconds and more).
const STOP_LIMIT_MS = 3000;

let pageServer;
let silentServer;
const openSockets = new Set();
let base;
let silent;
let standInDir;
let standIn;
before(async () => {
  pageServer = await servePage(STILL_PAGE);
  base = pageServer.url;
  // Takes every connection and never answers: the page never comes.
  silentServer = net.createServer((socket) => openSockets.add(socket));
  await new Promise((resolve) => silentServer.listen(0, '127.0.0.1', resolve));
  silent = `http://127.0.0.1:${silentServer.address().port}/`;
  // A browser that reads its DevTools commands and never answers one.
  standInDir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-stand-in-'));
  standIn = path.join(standInDir, 'chromium');
  fs.writeFileSync(standIn, '#!/bin/sh\nexec cat <&3 >/dev/null\n', { mode: 0o755 });
});
after(() => {
  pageServer?.close();
  silentServer?.close();
  for (const socket of openSockets) socket.destroy();
  if (standInDir) fs.rmSync(standInDir, { recursive: true, force: true });
});

const playlistListsASegment = (dir) => () => {
  try {
    return fs.readFileSync(path.join(dir, 'playlist.m3u8'), 'utf8').includes('#EXTINF:');
  } catch {
    return false;
  }
};

// Each phase: the page, the browser, when the phase has been reached, and the line that would
// show that the run has already left it.
const PHASES = [
  { name: 'the browser launching', url: () => base,
    reached: (out) => out.includes('Chromium command line configured'),
    passed: 'Chromium initialized successfully' },
  { name: 'waiting for the first DevTools answer', url: () => base, browser: () => standIn,
    reached: (out) => out.includes('Chromium command line configured') },
  { name: 'the page and its sound capture being made', url: () => base,
    reached: (out) => out.includes('Creating Chromium browser for URL'),
    passed: 'Chromium browser created successfully' },
  { name: 'the page loading', url: () => silent,
    reached: (out) => out.includes('Chromium browser created successfully') },
  { name: 'capturing', url: () => base, reached: (out, dir) => playlistListsASegment(dir)() },
];

// How the stop comes: one signal; the same signal twice, as from an operator who presses Ctrl+C
// again; or from `timeout -s INT`, which signals the run and then the run's process group (its
// timer is what SIGALRM stands for, so the test says when it runs out).
const ONCE = 'once';
const TWICE = 'twice, 150 ms apart';
const TIMEOUT = 'by timeout -s INT';

async function stopInPhase(phase, signal, how = ONCE) {
  const [core] = allowedCores();
  // A short name: Chromium's socket goes three folders further down.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pvstop-'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-stop-out-'));
  const busy = busyLoops([core]);
  const env = { ...process.env, TMPDIR: tmp };
  if (phase.browser) env.PARVOLET_CHROMIUM = phase.browser();
  const command = how === TIMEOUT
    ? ['/usr/bin/timeout', '--preserve-status', '-s', 'INT', '600', parvolet]
    : [parvolet];
  const [file, args] = pinnedCommand([core], command[0], [...command.slice(1), phase.url(), dir]);
  const run = startProcess(file, args, { env, name: 'parvolet' });
  try {
    await waitFor(() => phase.reached(run.stdout(), dir) || run.exit,
      { timeoutMs: 120000, intervalMs: 20, what: `parvolet to reach ${phase.name}` });
    assert.equal(run.exit, null, `parvolet ended before ${phase.name}\n${run.output()}`);
    if (phase.passed) {
      assert.ok(!run.stdout().includes(phase.passed), `the run had left ${phase.name} already`);
    }
    const helpers = descendants(run.child.pid);
    const sentAt = performance.now();
    if (how === TIMEOUT) {
      run.child.kill('SIGALRM');
    } else {
      run.child.kill(signal);
      if (how === TWICE) {
        await new Promise((resolve) => setTimeout(resolve, 150));
        if (!run.exit) run.child.kill(signal);
      }
    }
    const exit = await run.exited;
    const tookMs = performance.now() - sentAt;
    console.log(`${phase.name}, ${signal} ${how}: ended after ${tookMs.toFixed(0)} ms`);
    assert.equal(exit.code, 0, run.output());
    assert.match(run.stdout(), /Process completed successfully/);
    // However early the stop came, the playlist says that no more segments will come.
    assert.match(fs.readFileSync(path.join(dir, 'playlist.m3u8'), 'utf8'), /^#EXT-X-ENDLIST$/m);
    assert.ok(tookMs < STOP_LIMIT_MS, `${tookMs.toFixed(0)} ms from ${signal} to the end`);
    // The browser's processes went with the run, and every folder that it or its browser made in
    // the temporary folder (the profile, Chromium's own).
    assert.deepEqual(stillRunning(helpers), [], 'processes the run had started');
    assert.deepEqual(processesMentioning(tmp), [], 'processes of the run\'s browser');
    assert.deepEqual(fs.readdirSync(tmp), [], 'what the run left in its temporary folder');
  } finally {
    if (!run.exit) await run.end({ signal: 'SIGKILL' });
    await busy.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// One run at a time: each has its core to itself and the busy loop.
for (const phase of PHASES) {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    test(`${signal} while ${phase.name}`, () => stopInPhase(phase, signal));
  }
}
// A hang-up (the parent has gone) stops a run as they do.
test(`SIGHUP while ${PHASES[0].name}`, () => stopInPhase(PHASES[0], 'SIGHUP'));
// A stop that comes again is taken as the first: the browser and its folders still go.
const capturing = PHASES.at(-1);
for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`${signal} ${TWICE} while ${capturing.name}`, () => stopInPhase(capturing, signal, TWICE));
}
test(`SIGINT ${TIMEOUT} while ${capturing.name}`, () => stopInPhase(capturing, 'SIGINT', TIMEOUT));

// Every name, kind, link target and file content under dir, for comparing a folder with itself.
function snapshot(dir) {
  const entries = [];
  const walk = (at) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true })) {
      const full = path.join(at, entry.name);
      const name = path.relative(dir, full);
      if (entry.isSymbolicLink()) entries.push(`link ${name} -> ${fs.readlinkSync(full)}`);
      else if (entry.isDirectory()) {
        entries.push(`folder ${name}`);
        walk(full);
      } else entries.push(`file ${name}: ${fs.readFileSync(full).toString('base64')}`);
    }
  };
  walk(dir);
  return entries.sort();
}

// As CI and services run it: no runtime folder in the environment, as root here. The browser and
// its libraries would make folders in the home and re-point the sound library's runtime link at
// a folder of the run, which goes with the run.
test('a page run leaves the user\'s home as it was', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-home-'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pvhome-'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-home-out-'));
  const machineId = fs.readFileSync('/etc/machine-id', 'utf8').trim();
  fs.mkdirSync(path.join(home, '.config', 'pulse'), { recursive: true });
  fs.symlinkSync('/run/user/the-users-own', path.join(home, '.config', 'pulse', `${machineId}-runtime`));
  fs.writeFileSync(path.join(home, '.profile'), 'umask 022\n');
  const before = snapshot(home);
  const env = { ...process.env, HOME: home, TMPDIR: tmp };
  for (const name of ['XDG_RUNTIME_DIR', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME']) {
    delete env[name];
  }
  const run = startProcess(parvolet, [base, dir], { env, name: 'parvolet' });
  try {
    await waitFor(() => playlistListsASegment(dir)() || run.exit,
      { timeoutMs: 120000, what: 'the page run to list a segment' });
    run.child.kill('SIGINT');
    const exit = await run.exited;
    assert.equal(exit.code, 0, run.output());
    assert.match(run.stdout(), /Page audio capture started/, 'the page\'s sound is still captured');
    assert.deepEqual(snapshot(home), before);
    assert.deepEqual(fs.readdirSync(tmp), [], 'what the run left in its temporary folder');
  } finally {
    if (!run.exit) await run.end({ signal: 'SIGKILL' });
    for (const folder of [home, tmp, dir]) fs.rmSync(folder, { recursive: true, force: true });
  }
});
