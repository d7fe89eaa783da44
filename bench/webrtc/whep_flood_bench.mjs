// A flood of WHEP offers that never finish ICE against a running trevanik (synthetic devices, the
// fake OBS): how it answers them, what it holds at the peak and how soon it recovers. Prints the
// answers by status, the flood's duration, the slowest GET / during it, trevanik's peak memory
// (VmHWM) and peak descriptors, and, from the flood's end, the time until its descriptors are
// back to where they were and until a new offer gets 201 again. Exits with 1 when trevanik ends
// during the flood.
// Run by hand, as root, after a build (it needs a private network namespace):
//   tests/support/netns/run.sh node bench/webrtc/whep_flood_bench.mjs [--quick] [--offers 1500]
//       [--concurrency 50] [--nofile 1024] [--max-sessions N]
// (TREVANIK_BINARY and FAKE_OBS_SERVER default to the programs in build/). The quick form floods
// 40 offers against 8 sessions and waits 5 s at most for the recovery.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as pause } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { startFakeObs } from '../../tests/browser/lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from '../../tests/browser/lib/trevanik.mjs';
import { startPeer } from '../../tests/support/webrtc_peers/peer.mjs';
import { beginBench } from '../support/bench.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
process.env.TREVANIK_BINARY ||= path.join(root, 'build/main/trevanik');
process.env.FAKE_OBS_SERVER ||= path.join(root, 'build/tests/support/fake_obs/fake_obs_server');

const bench = beginBench('whep_flood_bench');
function option(name, fallback) {
  const at = bench.args.indexOf(`--${name}`);
  return at >= 0 ? Number(bench.args[at + 1]) : fallback;
}
const offers = option('offers', bench.pick(1500, 40));
const concurrency = option('concurrency', bench.pick(50, 8));
const nofile = option('nofile', 1024);
const maxSessions = option('max-sessions', bench.pick(0, 8));
const recoveryLimitMs = bench.pick(120000, 5000);

// An offer without candidates: its session waits for connectivity checks that never come.
const peer = startPeer('aiortc');
const offer = (await peer.next('offer', { timeoutMs: 60000 })).sdp
  .split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n');
peer.kill();

const obs = await startFakeObs();
const trevanik = await startTrevanik({
  config: trevanikConfig({
    obs: { port: obs.port },
    // The flood comes from one address: what one address may hold is a limit of its own.
    webServer: {
      maxWhepSessionsPerAddress: Math.max(offers, 1),
      ...(maxSessions ? { maxWhepSessions: maxSessions } : {}),
    },
    mediaSource: {
      videoDeviceIdentifier: 'Synthetic Camera',
      audioDeviceIdentifier: 'Synthetic Microphone',
      quality: 'low',
    },
  }),
  env: { TREVANIK_SYNTHETIC_DEVICES: '1' },
});
const pid = trevanik.child.pid;
execFileSync('prlimit', ['--pid', String(pid), `--nofile=${nofile}:${nofile}`]);
await obs.virtualCam(true);
await trevanik.waitForOutput('Feed acquired successfully', { timeoutMs: 60000 });
const whep = `${trevanik.url}whep/`;

const descriptors = () => fs.readdirSync(`/proc/${pid}/fd`).length;
const peakKb = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const before = descriptors();
const rssBefore = peakKb();
let peakFds = before;
const sampler = setInterval(() => { peakFds = Math.max(peakFds, descriptors()); }, 20);

async function post() {
  try {
    const res = await fetch(whep, { method: 'POST', body: offer });
    await res.text();
    return String(res.status);
  } catch (e) {
    return `failed (${e.cause?.code ?? e.message})`;
  }
}

const answers = {};
let slowestGet = 0;
let flooding = true;
const getter = (async () => {
  while (flooding) {
    const start = Date.now();
    await fetch(trevanik.url).then((r) => r.text()).catch(() => {});
    slowestGet = Math.max(slowestGet, Date.now() - start);
    await pause(100);  // the pace of a browser that reloads the page
  }
})();
const floodStart = Date.now();
let sent = 0;
await Promise.all(Array.from({ length: concurrency }, async () => {
  while (sent < offers) {
    sent += 1;
    const status = await post();
    answers[status] = (answers[status] || 0) + 1;
  }
}));
const floodEnd = Date.now();
flooding = false;
await getter;

let fdsBack = null;
let offerBack = null;
while ((fdsBack === null || offerBack === null) && Date.now() - floodEnd < recoveryLimitMs) {
  if (fdsBack === null && descriptors() <= before) fdsBack = Date.now() - floodEnd;
  if (offerBack === null) {
    const res = await fetch(whep, { method: 'POST', body: offer });
    const location = res.headers.get('location');
    await res.text();
    if (res.status === 201) {
      offerBack = Date.now() - floodEnd;
      await fetch(new URL(location, whep), { method: 'DELETE' });
    }
  }
  await pause(250);  // the pace of the recovery checks
}
clearInterval(sampler);
const alive = trevanik.exit === null;
const rssPeak = alive ? peakKb() : 0;
const exit = await trevanik.stop({ timeoutMs: 30000 }).catch((e) => ({ code: e.message }));
await obs.stop();

const seconds = (ms) => (ms === null ? `not within ${recoveryLimitMs / 1000} s` : `${(ms / 1000).toFixed(1)} s`);
console.log(`${offers} offers, ${concurrency} at a time, descriptors limited to ${nofile}` +
  `${maxSessions ? `, maxWhepSessions ${maxSessions}` : ''}`);
console.log(`answers:             ${JSON.stringify(answers)} in ${seconds(floodEnd - floodStart)}`);
console.log(`slowest GET /:       ${slowestGet} ms`);
console.log(`peak memory:         ${(rssPeak / 1024).toFixed(0)} MB (${(rssBefore / 1024).toFixed(0)} MB before)`);
console.log(`peak descriptors:    ${peakFds} (${before} before)`);
console.log(`descriptors back:    ${seconds(fdsBack)} after the flood`);
console.log(`new offer gets 201:  ${seconds(offerBack)} after the flood`);
console.log(`trevanik:            ${alive ? 'running' : 'ended'} during the flood; SIGINT exit code ${exit.code}`);
if (!alive) process.exitCode = 1;
