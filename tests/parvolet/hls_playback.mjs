// Plays an HLS folder with hls.js in headless Chromium and exits 0 once playback has moved
// past one second. Usage: node hls_playback.mjs <folder with playlist.m3u8>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

import { within } from '../browser/lib/wait.mjs';

const folder = process.argv[2];
const require = createRequire(import.meta.url);
const hlsJs = require.resolve('hls.js/dist/hls.min.js');

const page = `<!doctype html><video id="v" muted></video><script src="/hls.min.js"></script>
<script>
window.result = new Promise((resolve) => {
  const video = document.getElementById('v');
  if (!Hls.isSupported()) { resolve('hls.js not supported'); return; }
  const hls = new Hls();
  hls.on(Hls.Events.ERROR, (event, data) => {
    if (data.fatal) resolve('error: ' + data.type + ' ' + data.details);
  });
  hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch((e) => resolve('play: ' + e)));
  video.addEventListener('timeupdate', () => {
    if (video.currentTime > 1.0) resolve('playing ' + video.currentTime.toFixed(2));
  });
  hls.loadSource('/media/playlist.m3u8');
  hls.attachMedia(video);
});
</script>`;

const types = { '.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t' };
const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname === '/') {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(page);
    return;
  }
  const file = url.pathname === '/hls.min.js'
    ? hlsJs
    : path.join(folder, path.basename(url.pathname.replace(/^\/media\//, '')));
  fs.readFile(file, (error, data) => {
    if (error) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/javascript' });
    response.end(data);
  });
});

server.listen(0, '127.0.0.1', async () => {
  const { port } = server.address();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  let outcome = 'timed out';
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${port}/`);
    outcome = await within(tab.evaluate(() => window.result), 30000, 'playback').catch((e) => e.message);
  } catch (error) {
    outcome = 'failed: ' + error.message;
  } finally {
    await browser.close();
    server.close();
  }
  console.log(outcome);
  process.exit(outcome.startsWith('playing') ? 0 : 1);
});
