// Hostile clients of the WHEP endpoint, against a running trevanik inside a private network
// namespace: one row per attack with the answer it must get, and after all of them trevanik still
// answers and ends with code 0 on SIGINT. Offers come from aiortc; the floods send theirs without
// candidates, as the console's player does, so that their sessions never finish ICE and hold
// their places until ICE's time limit (5 s after the answer).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { startFakeObs } from '../browser/lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from '../browser/lib/trevanik.mjs';
import { startPeer } from '../support/webrtc_peers/peer.mjs';

// Past the session limit, or short of descriptors, while the source serves other viewers.
const NO_ROOM = 'Live preview has reached its limit of viewers, please try again later\n';
const INVALID = 'Invalid SDP Offer\n';

let offer;
let withoutCandidates;

before(async () => {
  const peer = startPeer('aiortc');
  try {
    // Python and aiortc take a while to start on a busy machine.
    offer = (await peer.next('offer', { timeoutMs: 60000 })).sdp;
    withoutCandidates = offer.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n');
  } finally {
    peer.kill();
  }
});

// A running trevanik with its synthetic devices acquired, its descriptors limited to `nofile`.
async function liveTrevanik({ webServer = {}, nofile } = {}) {
  const obs = await startFakeObs();
  const trevanik = await startTrevanik({
    config: trevanikConfig({
      obs: { port: obs.port },
      // The floods come from one address; its own connection and session limits are tests of
      // their own.
      webServer: { maxConnectionsPerAddress: 1000, maxWhepSessionsPerAddress: 1000, ...webServer },
      mediaSource: {
        videoDeviceIdentifier: 'Synthetic Camera',
        audioDeviceIdentifier: 'Synthetic Microphone',
        quality: 'low',
      },
    }),
    env: { TREVANIK_SYNTHETIC_DEVICES: '1' },
  });
  if (nofile) execFileSync('prlimit', ['--pid', String(trevanik.child.pid), `--nofile=${nofile}:${nofile}`]);
  await obs.virtualCam(true);
  await trevanik.waitForOutput('Feed acquired successfully', { timeoutMs: 15000 });
  return {
    trevanik,
    whep: `${trevanik.url}whep/`,
    async stop() {
      const exit = await trevanik.stop({ timeoutMs: 30000 });
      await obs.stop();
      return exit;
    },
  };
}

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', body, headers: { 'Content-Type': 'application/sdp' } });
  return { status: res.status, cors: res.headers.get('access-control-allow-origin'), body: await res.text() };
}

// `count` POSTs of the body, `concurrency` at a time; every answer.
async function flood(url, body, count, concurrency) {
  const answers = [];
  let sent = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (sent < count) {
      sent += 1;
      answers.push(await post(url, body));
    }
  }));
  return answers;
}

function withLines(sdp, after, lines) {
  return sdp.replace(after, `${after}\r\n${lines.join('\r\n')}`);
}

function candidates(n) {
  return Array.from({ length: n }, (_, i) =>
    `a=candidate:${i} 1 udp ${2130706431 - i} 10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255} ${10000 + (i % 50000)} typ host`);
}

function answeredAs(answers, expected, output = '') {
  const seen = {};
  for (const a of answers) {
    const key = `${a.status} ${a.status === 201 ? '' : a.body}`;
    seen[key] = (seen[key] || 0) + 1;
    assert.equal(a.cors, '*');
  }
  const wanted = expected.map(([status, text = '']) => `${status} ${text}`);
  // With the program's errors, which say why an answer was not one of those wanted.
  const errors = output.split('\n')
    .filter((line) => /ERROR|WARN.*(WHEP|WebRTC|Session entered)/.test(line)).slice(0, 30);
  assert.deepEqual(Object.keys(seen).sort(), wanted.sort(), [JSON.stringify(seen), ...errors].join('\n'));
}

// Each attack and the answers it gets: every one listed, and no other. Rows without `own` share
// one trevanik; the floods each get their own, with its descriptors limited to 256.
const attacks = [
  {
    name: 'an offer with 12,000 candidates (about 735 KB), four at once',
    attack: (whep) => Promise.all(Array.from({ length: 4 }, () =>
      post(whep, withLines(offer, 'a=end-of-candidates', candidates(12000))))),
    answers: [[400, INVALID]],
  },
  {
    name: 'an offer with 17 media sections',
    attack: async (whep) => [await post(whep, offer + Array.from({ length: 15 },
      (_, i) => `m=application 9 UDP/DTLS/SCTP x${i}\r\n`).join(''))],
    answers: [[400, INVALID]],
  },
  {
    name: 'an offer whose video section has 300 wildcard feedback lines',
    attack: async (whep) => {
      const at = offer.indexOf('a=mid:');
      return [await post(whep, offer.slice(0, at) + 'a=rtcp-fb:* nack\r\n'.repeat(300) + offer.slice(at))];
    },
    answers: [[400, INVALID]],
  },
  {
    name: 'an offer just within the bounds: 250 more candidates',
    attack: async (whep) => [await post(whep, withLines(offer, 'a=end-of-candidates', candidates(250)))],
    answers: [[201]],
  },
  {
    name: '600 offers that never finish ICE, 50 at a time',
    own: { nofile: 256 },
    attack: (whep) => flood(whep, withoutCandidates, 600, 50),
    answers: [[201], [503, NO_ROOM]],
    log: /WHEP request rejected: (session limit reached|too few file descriptors left)\./,
  },
  {
    name: 'the same with a session limit the descriptors cannot reach',
    own: { nofile: 256, webServer: { maxWhepSessions: 1000 } },
    attack: (whep) => flood(whep, withoutCandidates, 600, 50),
    answers: [[201], [503, NO_ROOM]],
    log: /WHEP request rejected: too few file descriptors left\./,
  },
];

async function ended(live) {
  const exit = await live.stop();
  assert.equal(exit.code, 0, exit.output);
  assert.doesNotMatch(exit.output, /GLib-ERROR/);
}

let shared;

after(async () => {
  if (shared) await ended(shared);
});

for (const row of attacks) {
  test(row.name, async () => {
    const live = row.own ? await liveTrevanik(row.own) : (shared ||= await liveTrevanik());
    try {
      const answers = await row.attack(live.whep);
      assert.equal(live.trevanik.exit, null, live.trevanik.output());
      answeredAs(answers, row.answers, live.trevanik.output());
      if (row.log) assert.match(live.trevanik.output(), row.log);
      // Still serving: the console, and a further offer gets an answer.
      assert.equal((await fetch(live.trevanik.url)).status, 200);
      assert.ok([201, 503].includes((await post(live.whep, offer)).status));
    } finally {
      if (row.own) await ended(live);
    }
  });
}
