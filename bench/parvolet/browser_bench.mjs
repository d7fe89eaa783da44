// Run by hand: web pages through parvolet with its Chromium engine. For an animated page (a
// canvas redrawn every frame, with a tone) and a static page it prints the time from the start
// to the first "#EXTINF:" in the playlist (goal: under 5 s) and the CPU that parvolet and its
// browser processes use together while the page runs (goal for the static page: under 15 % of
// one core). Not a test. Exits with 1 when a page gives no playlist entry within 60 s.
//
// Usage: node bench/parvolet/browser_bench.mjs [--quick] [seconds measured per page, default 10]
//   PARVOLET_BINARY names the program (default build/parvolet/parvolet), PARVOLET_CHROMIUM the
//   browser as for parvolet itself (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';

import { beginBench, skipBench } from '../support/bench.mjs';

const bench = beginBench('parvolet browser_bench');
const parvolet = process.env.PARVOLET_BINARY || 'build/parvolet/parvolet';
const chromium = process.env.PARVOLET_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) skipBench(`no Chromium at ${chromium} (scripts/setup.sh installs it)`);
const seconds = Number(bench.args[0] || bench.pick(10, 1));
const settleMs = bench.pick(2000, 500);  // past the page's start-up
const ticksPerSecond = 100;  // USER_HZ on Linux
const firstEntryGoal = 5;  // seconds
const firstEntryLimitMs = 60000;  // the wait for it, long beyond the goal for a busy machine
const staticCpuGoal = 15;  // per cent of one core

const pages = {
  animated: `<!doctype html><body style="margin:0;overflow:hidden">
    <canvas id="c" width="1280" height="720" style="display:block"></canvas><script>
    const c = document.getElementById('c').getContext('2d'); let n = 0;
    (function draw() { n++; c.fillStyle = 'hsl(' + n % 360 + ',70%,50%)'; c.fillRect(0, 0, 1280, 720);
      c.fillStyle = '#000'; c.font = '160px sans-serif'; c.fillText(String(n), 80, 400);
      requestAnimationFrame(draw); })();
    const a = new AudioContext(), o = a.createOscillator(); o.frequency.value = 440;
    o.connect(a.destination); o.start();</script>`,
  static: `<!doctype html><body style="font:32px sans-serif;margin:40px">
    <h1>A page that does not change</h1><p>Text and nothing else.</p>`,
};

// CPU ticks (user + system) of `root` and every process below it, by process id.
function treeTicks(root) {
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
  const inTree = (pid) => {
    for (let p = pid; p && p !== '0'; p = parents.get(p)) if (p === String(root)) return true;
    return false;
  };
  const result = new Map();
  for (const [pid, value] of ticks) if (inTree(pid)) result.set(pid, value);
  return result;
}

async function measure(name, url) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-bench-'));
  const started = Date.now();
  const child = spawn(parvolet, [url, dir], { stdio: 'ignore' });
  let ended = null;
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      ended = signal ?? `exit code ${code}`;
      resolve();
    });
  });
  const stop = async () => {
    child.kill('SIGINT');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const playlist = path.join(dir, 'playlist.m3u8');
  let firstEntry = null;
  while (firstEntry === null && ended === null && Date.now() - started < firstEntryLimitMs) {
    await pause(20);  // looks at the playlist again
    if (fs.existsSync(playlist) && fs.readFileSync(playlist, 'utf8').includes('#EXTINF:')) {
      firstEntry = (Date.now() - started) / 1000;
    }
  }
  if (firstEntry === null) {
    const why = ended === null ? `none in ${firstEntryLimitMs / 1000} s` : `parvolet ended first (${ended})`;
    await stop();
    console.log(`${name.padEnd(9)} no #EXTINF: ${why}`);
    process.exitCode = 1;
    return;
  }
  await pause(settleMs);
  const before = treeTicks(child.pid);
  const from = Date.now();
  await pause(seconds * 1000);  // the time measured
  const after = treeTicks(child.pid);
  const elapsed = (Date.now() - from) / 1000;
  let used = 0;
  for (const [pid, value] of after) if (before.has(pid)) used += value - before.get(pid);
  await stop();
  const percent = (100 * used) / ticksPerSecond / elapsed;
  console.log(`${name.padEnd(9)} first #EXTINF after ${firstEntry.toFixed(1)} s ` +
    `(goal under ${firstEntryGoal} s: ${bench.verdict(firstEntry < firstEntryGoal)}); ` +
    `parvolet + Chromium ${percent.toFixed(0)} % of one core over ${elapsed.toFixed(1)} s` +
    (name === 'static' ? ` (goal under ${staticCpuGoal} %: ${bench.verdict(percent < staticCpuGoal)})` : ''));
}

const server = http.createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'text/html' });
  response.end(pages[request.url.slice(1)] || '');
});
server.listen(0, '127.0.0.1', async () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  console.log(`${os.availableParallelism()} cores; ${seconds} s measured per page`);
  for (const name of Object.keys(pages)) await measure(name, `${base}/${name}`);
  server.close();
});
