// How web-page previews end with trevanik, the real trevanik, parvolet and Chromium: trevanik's
// shutdown while two of them start on two cores kept busy stops each within its grace; of eight
// asked at once on two cores, two become ready and the others are refused at once with the
// reason, none runs out of time; and trevanik killed outright takes a playing one with it, and
// one of a stream that never answers.
// A playlist that names itself ends its preview at once. The previews' temporary folder (their
// TMPDIR, which trevanik hands on) tells their processes and what they leave.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { allowedCores, busyLoops } from '../browser/lib/busy-cores.mjs';
import { launchChromium, openPage } from '../browser/lib/chromium.mjs';
import { previewSockets } from '../browser/lib/preview-sockets.mjs';
import { startFakeObs } from '../browser/lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from '../browser/lib/trevanik.mjs';
import { waitFor } from '../browser/lib/wait.mjs';

import { servePage, STILL_PAGE } from './fixture_pages.mjs';
import { descendants, processesMentioning } from './leftovers.mjs';

let server;
let pageUrl;
let obs;
let browser;
before(async () => {
  server = await servePage(STILL_PAGE);
  pageUrl = server.url;
  obs = await startFakeObs();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await obs?.stop();
  server?.close();
});

// What is in the temporary folder but trevanik's own runtime folder (made there when the
// environment names none; one that trevanik killed outright leaves goes at its next start).
function previewsLeft(tmp) {
  return fs.readdirSync(tmp).filter((name) => !name.startsWith('trevanik-runtime-'));
}

// trevanik with its previews' temporary folder (a short name: Chromium's socket goes
// three folders further down), and a page of its console's origin whose sockets are the browsers.
async function startPreviewRig({ maxPreviews = 3, cores = null } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pvend-'));
  const trevanik = await startTrevanik({
    config: trevanikConfig({ obs: { port: obs.port }, webServer: { maxPreviews } }),
    env: { TMPDIR: tmp },
    keepDir: true,
    cores,
  });
  const { context, page } = await openPage(browser, `${trevanik.url}favicon.svg`);
  const sockets = previewSockets(page);
  const rig = {
    tmp,
    trevanik,
    sockets,
    // `count` browsers, each asking for a preview of the page (or of `uri`, a media source).
    async startPreviews(count, uri = null) {
      for (let i = 0; i < count; i++) {
        await sockets.open(`b${i}`);
        await sockets.send(`b${i}`, { action: 'startPreview', payload: {
          inputKind: uri ? 'ffmpeg_source' : 'browser_source', uri: uri ?? pageUrl, inputSettings: {},
        } });
      }
    },
    async cleanUp() {
      await context.close();
      if (!trevanik.exit) await trevanik.stop().catch(() => {});
      // What a failed test leaves would go on writing into the folders.
      for (const { pid } of processesMentioning(tmp)) process.kill(pid, 'SIGKILL');
      await waitFor(() => processesMentioning(tmp).length === 0, { what: 'the leftovers to end' });
      fs.rmSync(trevanik.dir, { recursive: true, force: true });
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
  return rig;
}

// What two cores hold: two page previews; a third is refused at once.
const pagesRefused = (places) => new RegExp(`^Too many web page previews running \\(at most ${places} at once on this machine\\)\\. Try again when one has stopped\\.$`);

test('trevanik\'s shutdown with two page previews starting on two busy cores stops each in its grace', async () => {
  const cores = allowedCores().slice(0, 2);
  const rig = await startPreviewRig({ cores });
  const busy = busyLoops(cores);
  try {
    await rig.startPreviews(3);
    // The order in which their requests reach trevanik decides which one is refused.
    const refusal = await waitFor(async () => {
      for (let i = 0; i < 3; i++) {
        const message = await rig.sockets.nextMessage(`b${i}`, 0).catch(() => null);
        if (message) return message;
      }
      return null;
    }, { what: 'one of three page previews to be refused' });
    assert.equal(refusal.action, 'previewError', JSON.stringify(refusal));
    assert.match(refusal.payload.error, pagesRefused(cores.length));
    // Each parvolet has started its browser, which is still starting.
    const companions = () => descendants(rig.trevanik.child.pid).filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`).endsWith('/parvolet');
      } catch {
        return false;
      }
    });
    await waitFor(() => {
      const starting = companions();
      return starting.length === 2 && starting.every((pid) => descendants(pid).length > 0);
    }, { timeoutMs: 60000, what: 'two previews starting' });
    const { code, output } = await rig.trevanik.stop({ timeoutMs: 30000 });
    assert.equal(code, 0, output);
    assert.match(output, /Shutting down preview manager.*activePreviews=2/);
    assert.match(output, /Preview manager shutdown complete/);
    assert.doesNotMatch(output, /SIGKILL/);
    assert.deepEqual(processesMentioning(rig.tmp), [], 'processes of the previews');
    assert.deepEqual(previewsLeft(rig.tmp), [], 'what the previews left in their temporary folder');
    assert.equal(fs.existsSync(rig.trevanik.path('hls')), false, 'the preview folder');
  } finally {
    await busy.stop();
    await rig.cleanUp();
  }
});

// Two cores hold two pages: those two start, and the six beyond them are refused as they are
// asked, before either of the two can be ready.
test('eight page previews asked at once on two cores: two become ready, the others are refused at once', async () => {
  const cores = allowedCores().slice(0, 2);
  const rig = await startPreviewRig({ maxPreviews: 8, cores });
  try {
    await rig.startPreviews(8);
    const outcomes = await Promise.all([...Array(8).keys()].map(async (i) => {
      const message = await rig.sockets.nextMessage(`b${i}`, 60000);
      return { message, at: Date.now() };
    }));
    const ready = outcomes.filter(({ message }) => message.action === 'previewReady');
    const refused = outcomes.filter(({ message }) => message.action !== 'previewReady');
    assert.equal(ready.length, cores.length, JSON.stringify(outcomes));
    for (const { message } of refused) {
      assert.equal(message.action, 'previewError', JSON.stringify(message));
      assert.match(message.payload.error, pagesRefused(cores.length));
    }
    const firstReady = Math.min(...ready.map(({ at }) => at));
    assert.ok(refused.every(({ at }) => at <= firstReady), JSON.stringify(outcomes));
  } finally {
    await rig.cleanUp();
  }
});

test('trevanik killed outright takes a playing page preview with it', async () => {
  const rig = await startPreviewRig({ maxPreviews: 1 });
  try {
    await rig.startPreviews(1);
    // Its browser has started and shows the page: parvolet has made its output.
    await waitFor(() => fs.existsSync(rig.trevanik.path('hls/preview-1/playlist.m3u8')),
      { timeoutMs: 90000, what: 'the preview\'s playlist' });
    assert.ok(processesMentioning(rig.tmp).length > 1, 'parvolet and its browser run');
    rig.trevanik.child.kill('SIGKILL');
    await rig.trevanik.exited;
    const killedAt = Date.now();
    await waitFor(() => processesMentioning(rig.tmp).length === 0,
      { timeoutMs: 3000, intervalMs: 100, what: 'the preview\'s processes to end' }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(processesMentioning(rig.tmp))}`);
    });
    console.log(`the preview ended ${Date.now() - killedAt} ms after trevanik`);
    // It ended as when it is stopped: its browser's folders went with it.
    assert.deepEqual(previewsLeft(rig.tmp), []);
  } finally {
    await rig.cleanUp();
  }
});

// The previews' parvolet processes (trevanik has the temporary folder in its environment too).
function parvolets(tmp) {
  return processesMentioning(tmp).filter(({ command }) => command.includes('/parvolet '));
}

// Killed outright, trevanik leaves its previews a hang-up signal, which a parvolet waiting for a
// stream that takes the connection and never answers must hear too.
test('trevanik killed outright takes a preview of a stream that never answers with it', async () => {
  const held = new Set();
  const server = net.createServer((socket) => held.add(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const rig = await startPreviewRig({ maxPreviews: 1 });
  try {
    await rig.startPreviews(1, `rtmp://127.0.0.1:${server.address().port}/live/test`);
    await waitFor(() => held.size > 0, { timeoutMs: 30000, what: 'parvolet to connect' });
    assert.equal(parvolets(rig.tmp).length, 1, 'parvolet runs');
    rig.trevanik.child.kill('SIGKILL');
    await rig.trevanik.exited;
    const killedAt = Date.now();
    // Far below for ever, which is how long it waited before.
    await waitFor(() => processesMentioning(rig.tmp).length === 0,
      { timeoutMs: 10000, intervalMs: 100, what: 'the preview\'s parvolet to end' });
    console.log(`the stream's preview ended ${Date.now() - killedAt} ms after trevanik`);
  } finally {
    await rig.cleanUp();
    for (const socket of held) socket.destroy();
    server.close();
  }
});

// FFmpeg would follow such a playlist without end, its memory growing by hundreds of megabytes a
// second: parvolet refuses it, and the preview's error says why.
test('a preview of playlists that name each other ends at once with the reason', async () => {
  const lists = fs.mkdtempSync(path.join(os.tmpdir(), 'pvlists-'));
  const master = (variant) => `#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n${variant}\n`;
  fs.writeFileSync(path.join(lists, 'a.m3u8'), master('b.m3u8'));
  fs.writeFileSync(path.join(lists, 'b.m3u8'), master('a.m3u8'));
  const rig = await startPreviewRig({ maxPreviews: 1 });
  try {
    await rig.startPreviews(1, path.join(lists, 'a.m3u8'));
    const message = await rig.sockets.nextMessage('b0', 20000);
    assert.equal(message.action, 'previewError', JSON.stringify(message));
    assert.match(message.payload.error, /Input refused: the playlist .* names itself/);
    await waitFor(() => parvolets(rig.tmp).length === 0, { what: 'parvolet to end' });
  } finally {
    await rig.cleanUp();
    fs.rmSync(lists, { recursive: true, force: true });
  }
});
