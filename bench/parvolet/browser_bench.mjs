// Run by hand: web pages through parvolet with its Chromium engine, on the cores this benchmark is
// started with (run it under taskset -c 0,1 for the two cores the goals are set for). Not a test.
//
// A moving page (the tests' fixture: a 1280x720 canvas redrawn every animation frame, with a
// 440 Hz tone) runs for the time measured; then the same page in Chromium on a private X display,
// captured by the ffmpeg command (x11grab, libx264 ultrafast) on the same cores, which is the peer
// whose figures show what the machine can do; then a still page. For each it prints:
// - the time from the start to the first "#EXTINF:" in the playlist (goal: under 5 s);
// - how far the media listed falls behind the time since the first picture, at its worst (goal
//   for the moving page: never more than 1 s);
// - distinct pictures a second in the output (goal for the moving page: at least 25);
// - how far sound and picture of a segment lie apart, at their worst, the last segment's ends
//   too (goal: within 0.1 s);
// - the CPU of parvolet and every browser process together (goal for the still page: under 15 %
//   of one core);
// - for parvolet's runs, when each start step began (its "[STEP ]" lines on standard error), in
//   seconds after the start.
// Exits with 1 when a page gives no playlist entry within 60 s.
//
// Usage: node bench/parvolet/browser_bench.mjs [--quick] [seconds measured for the moving page,
//   default 40 (the still page gets a quarter of it, at least 10)]
//   PARVOLET_BINARY names the program (default build/parvolet/parvolet), PARVOLET_CHROMIUM the
//   browser as for parvolet itself (default /usr/bin/chromium). Without Xvfb or ffmpeg the peer
//   is left out.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import { promisify } from 'node:util';

import { allowedCores } from '../../tests/browser/lib/busy-cores.mjs';
import { animatedPage, STILL_PAGE } from '../../tests/parvolet/fixture_pages.mjs';
import { processesMentioning } from '../../tests/parvolet/leftovers.mjs';
import { beginBench, skipBench } from '../support/bench.mjs';

const bench = beginBench('parvolet browser_bench');
const parvolet = process.env.PARVOLET_BINARY || 'build/parvolet/parvolet';
const chromium = process.env.PARVOLET_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) skipBench(`no Chromium at ${chromium} (scripts/setup.sh installs it)`);
const movingSeconds = Number(bench.args[0] || bench.pick(40, 2));
const stillSeconds = bench.quick ? 1 : Math.max(10, movingSeconds / 4);
const settleMs = bench.pick(2000, 500);  // past the page's start-up, for the CPU measured
const ticksPerSecond = 100;  // USER_HZ on Linux
const goals = { firstEntry: 5, behind: 1, distinct: 25, apart: 0.1, stillCpu: 15 };
const firstEntryLimitMs = 60000;  // the wait for it, long beyond the goal for a busy machine
const run = promisify(execFile);

const pages = { moving: animatedPage(), still: STILL_PAGE };

// CPU ticks (user + system) of every process below and including `roots`, by process id.
function treeTicks(roots) {
  const parents = new Map();
  const ticks = new Map();
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(pid, fields[1]);
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // ended meanwhile
    }
  }
  const wanted = new Set(roots.map(String));
  const inTree = (pid) => {
    for (let p = pid; p && p !== '0'; p = parents.get(p)) if (wanted.has(p)) return true;
    return false;
  };
  const result = new Map();
  for (const [pid, value] of ticks) if (inTree(pid)) result.set(pid, value);
  return result;
}

// Per cent of one core that the process trees of `roots` use over `ms`.
async function cpuPercent(roots, ms) {
  const before = treeTicks(roots);
  const from = Date.now();
  await pause(ms);
  const after = treeTicks(roots);
  let used = 0;
  for (const [pid, value] of after) if (before.has(pid)) used += value - before.get(pid);
  return (100 * used) / ticksPerSecond / ((Date.now() - from) / 1000);
}

function readPlaylist(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'playlist.m3u8'), 'utf8');
  } catch {
    return '';
  }
}

function listedSeconds(playlist) {
  return [...playlist.matchAll(/#EXTINF:([\d.]+)/g)].reduce((sum, [, d]) => sum + Number(d), 0);
}

// Per segment, the span of its pictures and of its sound (null when it has none), in seconds. A
// picture lasts until the next one, which may be in the next segment: an unchanged picture is
// not encoded again.
async function segmentSpans(dir) {
  const spans = [];
  for (const [, name] of readPlaylist(dir).matchAll(/^([^#\s].*\.ts)$/gm)) {
    const { stdout } = await run('/usr/bin/ffprobe', ['-v', 'error', '-show_entries',
      'packet=codec_type,pts_time,duration_time', '-of', 'csv=p=0', path.join(dir, name)],
    { maxBuffer: 16 << 20 });
    const span = { video: null, audio: null };
    for (const line of stdout.trim().split('\n')) {
      const [type, pts, duration] = line.split(',');
      const from = Number(pts);
      const to = from + (Number(duration) || 0);
      if (!(type in span) || Number.isNaN(from)) continue;
      span[type] = span[type] ? [Math.min(span[type][0], from), Math.max(span[type][1], to)] : [from, to];
    }
    spans.push(span);
  }
  for (let i = 0; i + 1 < spans.length; i++) {
    if (spans[i].video && spans[i + 1].video) spans[i].video[1] = spans[i + 1].video[0];
  }
  return spans;
}

// Pictures of the output that differ from the one before, per second of its video.
async function distinctPerSecond(dir, spans) {
  const playlist = path.join(dir, 'closed.m3u8');
  fs.writeFileSync(playlist, `${readPlaylist(dir).replace('#EXT-X-ENDLIST', '')}#EXT-X-ENDLIST\n`);
  const size = 160 * 90;
  const { stdout } = await run('/usr/bin/ffmpeg', ['-v', 'error', '-i', playlist, '-map', '0:v',
    '-fps_mode', 'passthrough', '-vf', 'scale=160:90', '-pix_fmt', 'gray', '-f', 'rawvideo', '-'],
  { encoding: 'buffer', maxBuffer: 1 << 30 });
  let distinct = 0;
  for (let at = 0; at + size <= stdout.length; at += size) {
    if (at === 0) {
      distinct = 1;
      continue;
    }
    for (let i = 0; i < size; i++) {
      if (Math.abs(stdout[at + i] - stdout[at - size + i]) > 24) {
        distinct += 1;
        break;
      }
    }
  }
  const videos = spans.map((span) => span.video).filter(Boolean);
  const seconds = videos.length ? videos.at(-1)[1] - videos[0][0] : 0;
  return seconds > 0 ? distinct / seconds : 0;
}

// Runs `start()` (which returns { pids, firstPicture(), stop() }), writing HLS into `dir`:
// measures the first entry, the lag behind the clock while `seconds` go by, and the CPU.
async function measure(name, dir, seconds, start) {
  const started = Date.now();
  const runner = start();
  let firstEntry = null;
  while (firstEntry === null && runner.running() && Date.now() - started < firstEntryLimitMs) {
    await pause(20);  // looks at the playlist again
    if (readPlaylist(dir).includes('#EXTINF:')) firstEntry = (Date.now() - started) / 1000;
  }
  if (firstEntry === null) {
    const why = runner.running() ? `none in ${firstEntryLimitMs / 1000} s` : 'it ended first';
    await runner.stop();
    console.log(`${name.padEnd(12)} no #EXTINF: ${why}`);
    process.exitCode = 1;
    return null;
  }
  // The lag: time since the first picture against the media listed, looked at every 100 ms.
  let behind = 0;
  const watch = (async () => {
    const until = Date.now() + seconds * 1000;
    while (Date.now() < until && runner.running()) {
      const first = runner.firstPicture();
      if (first !== null) {
        behind = Math.max(behind, (Date.now() - first) / 1000 - listedSeconds(readPlaylist(dir)));
      }
      await pause(100);
    }
  })();
  await pause(Math.min(settleMs, seconds * 500));
  const cpu = await cpuPercent(runner.pids(), seconds * 1000 - Math.min(settleMs, seconds * 500));
  await watch;
  await runner.stop();
  const spans = await segmentSpans(dir);
  // The segment in which the page's sound begins (its capture starts after the first picture) is
  // left out: the sound begins at its own time there.
  const apart = Math.max(0, ...spans.filter((span) => span.video && span.audio).slice(1).map((span) =>
    Math.max(Math.abs(span.video[0] - span.audio[0]), Math.abs(span.video[1] - span.audio[1]))));
  const hasSound = spans.some((span) => span.audio);
  const distinct = await distinctPerSecond(dir, spans);
  return { firstEntry, behind, cpu, apart: hasSound ? apart : null, distinct, steps: runner.steps?.() };
}

function report(name, figures, judged) {
  if (!figures) return;
  const v = (met) => bench.verdict(met);
  const parts = [`first #EXTINF after ${figures.firstEntry.toFixed(1)} s` +
    (judged.firstEntry ? ` (goal under ${goals.firstEntry} s: ${v(figures.firstEntry < goals.firstEntry)})` : '')];
  parts.push(`at most ${figures.behind.toFixed(2)} s behind the clock` +
    (judged.behind ? ` (goal ${goals.behind} s: ${v(figures.behind <= goals.behind)})` : ''));
  parts.push(`${figures.distinct.toFixed(1)} distinct pictures a second` +
    (judged.distinct ? ` (goal ${goals.distinct}: ${v(figures.distinct >= goals.distinct)})` : ''));
  if (figures.apart !== null) {
    parts.push(`sound and picture at most ${figures.apart.toFixed(3)} s apart in a segment` +
      (judged.apart ? ` (goal ${goals.apart} s: ${v(figures.apart <= goals.apart)})` : ''));
  }
  parts.push(`${figures.cpu.toFixed(0)} % of one core` +
    (judged.cpu ? ` (goal under ${goals.stillCpu} %: ${v(figures.cpu < goals.stillCpu)})` : ''));
  console.log(`${name.padEnd(12)} ${parts.join('; ')}`);
  if (figures.steps?.length) {
    console.log(`${''.padEnd(12)} start steps: ${figures.steps.map(({ step, at }) =>
      `${step} ${at.toFixed(2)} s`).join(', ')}`);
  }
}

function startParvolet(url, dir) {
  const started = Date.now();
  const child = spawn(parvolet, [url, dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let ended = false;
  let firstPicture = null;
  let text = '';
  // Each start step's name (its text up to what it waits for) and when its line came.
  const steps = [];
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors += chunk;
    for (let end = errors.indexOf('\n'); end >= 0; end = errors.indexOf('\n')) {
      const line = errors.slice(0, end);
      errors = errors.slice(end + 1);
      const at = line.indexOf('] [STEP ] ');
      if (at >= 0) {
        steps.push({ step: line.slice(at + 10).split(' (')[0], at: (Date.now() - started) / 1000 });
      }
    }
  });
  child.stdout.on('data', (chunk) => {
    if (firstPicture !== null) return;
    text += chunk;
    if (text.includes('Video started: First video frame generated')) firstPicture = Date.now();
  });
  const exited = new Promise((resolve) => child.on('exit', () => {
    ended = true;
    resolve();
  }));
  return {
    pids: () => [child.pid],
    running: () => !ended,
    firstPicture: () => firstPicture,
    steps: () => steps,
    stop: async () => {
      child.kill('SIGINT');
      await exited;
    },
  };
}

// Whether a process of the group `pgid` is still there (a zombie not yet collected counts).
function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// Sends `signal` to the process group `pgid` (a child started detached leads its own) and waits
// until not one of its processes is left, killing what is left after 10 s: a browser's helpers go
// on writing into its profile for a while after its main process has ended.
async function endGroup(pgid, signal) {
  try {
    process.kill(-pgid, signal);
  } catch {
    return;  // none left
  }
  for (const until = Date.now() + 10000; groupAlive(pgid) && Date.now() < until;) await pause(50);
  if (!groupAlive(pgid)) return;
  try {
    process.kill(-pgid, 'SIGKILL');
  } catch {
    // ended meanwhile
  }
  while (groupAlive(pgid)) await pause(50);
}

// The peer: the page in Chromium's own window on a private X display, captured by ffmpeg. Each
// program leads a process group of its own, which ends whole before their folders go.
function startPeer(url, dir) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-bench-peer-'));
  const children = [];
  let ended = false;
  let firstPicture = null;
  const display = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x720x24',
    '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], detached: true });
  children.push(display);
  const ready = new Promise((resolve) => {
    let text = '';
    display.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    display.on('exit', () => resolve(null));
  });
  const started = ready.then((name) => {
    if (name === null || ended) return;
    const env = { ...process.env, DISPLAY: name };
    const browserArgs = [`--user-data-dir=${profile}`, '--no-first-run', '--no-default-browser-check',
      '--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--kiosk',
      '--window-position=0,0', '--window-size=1280,720', ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      url];
    children.push(spawn(chromium, browserArgs, { env, stdio: 'ignore', detached: true }));
    children.push(spawn('/usr/bin/ffmpeg', ['-v', 'error', '-f', 'x11grab', '-framerate', '30',
      '-video_size', '1280x720', '-i', name, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-tune', 'zerolatency', '-g', '15', '-f', 'hls', '-hls_time', '0.5',
      '-hls_playlist_type', 'event', path.join(dir, 'playlist.m3u8')],
    { env, stdio: 'ignore', detached: true }));
    firstPicture = Date.now();
  });
  return {
    pids: () => children.map((child) => child.pid),
    running: () => !ended && display.exitCode === null,
    firstPicture: () => firstPicture,
    stop: async () => {
      ended = true;
      await started;
      // The capture first, so that it ends its playlist; the display last.
      for (const child of children.slice().reverse()) await endGroup(child.pid, 'SIGINT');
      // Helpers that left the browser's group (its crash handler) name its profile.
      for (const { pid } of processesMentioning(profile)) process.kill(pid, 'SIGKILL');
      while (processesMentioning(profile).length > 0) await pause(50);
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const server = http.createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end(pages[request.url.slice(1)] || '');
});
server.listen(0, '127.0.0.1', async () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const cores = allowedCores();
  console.log(`cores ${cores.join(',')}; the moving page ${movingSeconds} s, the still page ${stillSeconds} s`);
  const runs = [
    { name: 'moving', page: 'moving', seconds: movingSeconds, start: startParvolet,
      judged: { firstEntry: true, behind: true, distinct: true, apart: true } },
    { name: 'moving peer', page: 'moving', seconds: movingSeconds, start: startPeer, judged: {},
      skip: ['/usr/bin/Xvfb', '/usr/bin/ffmpeg'].find((file) => !fs.existsSync(file)) },
    { name: 'still', page: 'still', seconds: stillSeconds, start: startParvolet,
      judged: { firstEntry: true, apart: true, cpu: true } },
  ];
  for (const item of runs) {
    if (item.skip) {
      console.log(`${item.name.padEnd(12)} left out: no ${item.skip}`);
      continue;
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-bench-'));
    try {
      const figures = await measure(item.name, dir, item.seconds,
        () => item.start(`${base}/${item.page}`, dir));
      report(item.name, figures, item.judged);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  server.close();
});
