// A stand-in for trevanik's WHEP endpoint, for tests of the console's live preview player without
// the capture layer: a Node HTTP server (port 0) that serves frontend/public, a page holding only
// the player and the Preview light, and "/whep/" answered as the test scripts it. A second
// Chromium page can act as the sending peer. WebRTC between pages needs a private network
// namespace (tests/support/netns/run.sh).
//
// startStandIn() -> Promise<StandIn>
// StandIn:
//   url                    "http://127.0.0.1:<port>/"
//   playerUrl              the player page; it defines window.harness = { AppState, build(options),
//                          cleanup() } and builds nothing by itself
//   requests               every request under "/whep/": { method, path, contentType, body }
//   answer                 how the next POSTs are answered: async (offerText) -> { status,
//                          body = '', location } (default: 503 "Media source is not ready yet...")
//   deleteStatus           the status of DELETE answers (default 204)
//   stop()
//
// startSender(browser) -> Promise<Sender>
//   A page that sends a moving 320x240 canvas and a tone; one peer connection per offer.
// Sender:
//   answerFor(offer) -> Promise<answerText>   the complete answer (gathering finished)
//   sessions() -> Promise<number>             peer connections not yet closed
//   closeAll()                                closes them all (the peer goes silent)
//   close()
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PUBLIC_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/public');

const TYPES = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

const PLAYER_PAGE = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Player</title><link rel="icon" href="data:,">
<link rel="stylesheet" href="/main.css"><link rel="stylesheet" href="/components/views-layout.css">
</head><body>
<header class="top-bar"><div class="connection-box"><span class="light-item" title="Preview: No Stream">
<span id="preview-light" class="light" title="Preview: No Stream"></span>Preview</span></div></header>
<div style="width: 350px; padding: 12px"><div id="live-preview" class="live-preview-panel"></div></div>
<script type="module">
import { AppState } from '/shared/app-state.mjs';
import { initUIUpdater } from '/shared/ui-updater.mjs';
import { cleanupLivePreview, initLivePreview } from '/components/live-preview/live-preview.mjs';
initUIUpdater();
window.harness = {
  AppState,
  build: (options = {}) => { window.client = initLivePreview(document.getElementById('live-preview'), options); },
  cleanup: () => cleanupLivePreview(),
};
</script></body></html>`;

const NOT_READY = { status: 503, body: 'Media source is not ready yet, please try again shortly\n' };

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function serveFile(res, urlPath) {
  const file = path.join(PUBLIC_DIR, path.normalize(decodeURIComponent(urlPath)));
  if (!file.startsWith(PUBLIC_DIR + path.sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    const data = await fs.readFile(file);
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(data);
  } catch {
    res.writeHead(404).end();
  }
}

export async function startStandIn() {
  const standIn = {
    requests: [],
    answer: async () => NOT_READY,
    deleteStatus: 204,
  };
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://stand-in');
      if (url.pathname === '/player.html') {
        res.writeHead(200, { 'Content-Type': 'text/html' }).end(PLAYER_PAGE);
        return;
      }
      if (!url.pathname.startsWith('/whep/')) {
        await serveFile(res, url.pathname);
        return;
      }
      const body = await readBody(req);
      standIn.requests.push({
        method: req.method, path: url.pathname, contentType: req.headers['content-type'], body,
      });
      if (req.method === 'DELETE') {
        res.writeHead(standIn.deleteStatus).end();
        return;
      }
      const { status, body: answer = '', location } = await standIn.answer(body);
      const headers = { 'Content-Type': status === 201 ? 'application/sdp' : 'text/plain' };
      if (location) headers.Location = location;
      res.writeHead(status, headers).end(answer);
    } catch (e) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end(`${e.message}\n`);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  standIn.url = `http://127.0.0.1:${server.address().port}/`;
  standIn.playerUrl = `${standIn.url}player.html`;
  standIn.stop = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return standIn;
}

export async function startSender(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.setContent('<canvas id="c" width="320" height="240"></canvas>');
  await page.evaluate(() => {
    const canvas = document.getElementById('c');
    const painter = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      n += 1;
      painter.fillStyle = `hsl(${(n * 7) % 360}, 80%, 50%)`;
      painter.fillRect(0, 0, 320, 240);
      painter.fillStyle = '#fff';
      painter.font = '48px sans-serif';
      painter.fillText(String(n), 20, 140);
    }, 33);
    const stream = canvas.captureStream(30);
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    const out = audio.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    const tracks = { video: stream.getVideoTracks()[0], audio: out.stream.getAudioTracks()[0] };
    const peers = [];
    window.answerFor = async (sdp) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      peers.push(pc);
      await pc.setRemoteDescription({ type: 'offer', sdp });
      for (const transceiver of pc.getTransceivers()) {
        transceiver.direction = 'sendonly';
        await transceiver.sender.replaceTrack(tracks[transceiver.receiver.track.kind]);
      }
      await pc.setLocalDescription(await pc.createAnswer());
      if (pc.iceGatheringState !== 'complete') {
        await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        }));
      }
      return pc.localDescription.sdp;
    };
    window.sessions = () => peers.filter((pc) => pc.connectionState !== 'closed').length;
    window.closeAll = () => peers.forEach((pc) => pc.close());
  });
  return {
    answerFor: (offer) => page.evaluate((sdp) => window.answerFor(sdp), offer),
    sessions: () => page.evaluate(() => window.sessions()),
    closeAll: () => page.evaluate(() => window.closeAll()),
    close: () => context.close(),
  };
}
