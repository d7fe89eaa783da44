// How web-page previews end with trevanik, the real trevanik, parvolet and Chromium: trevanik's
// shutdown while three of them start, on two cores kept busy, stops each within its grace, and
// trevanik killed outright takes a playing one with it. The previews' temporary folder (their
// TMPDIR, which trevanik hands on) tells their processes and what they leave.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { allowedCores, busyLoops, pinProcess } from '../browser/lib/busy-cores.mjs';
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

// What is in the temporary folder but trevanik's own (Qt's runtime folder, made there when the
// environment names none).
function previewsLeft(tmp) {
  return fs.readdirSync(tmp).filter((name) => !name.startsWith('runtime-'));
}

// trevanik with its previews' temporary folder (a short name: Chromium's socket goes
// three folders further down), and a page of its console's origin whose sockets are the browsers.
async function startPreviewRig({ maxPreviews = 3 } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pvend-'));
  const trevanik = await startTrevanik({
    config: trevanikConfig({ obs: { port: obs.port }, webServer: { maxPreviews } }),
    env: { TMPDIR: tmp },
    keepDir: true,
  });
  const { context, page } = await openPage(browser, `${trevanik.url}favicon.svg`);
  const sockets = previewSockets(page);
  const rig = {
    tmp,
    trevanik,
    // `count` browsers, each asking for a preview of the page.
    async startPreviews(count) {
      for (let i = 0; i < count; i++) {
        await sockets.open(`b${i}`);
        await sockets.send(`b${i}`, { action: 'startPreview',
          payload: { inputKind: 'browser_source', uri: pageUrl, inputSettings: {} } });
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

test('trevanik\'s shutdown with three page previews starting on two busy cores stops each in its grace', async () => {
  const cores = allowedCores().slice(0, 2);
  const rig = await startPreviewRig();
  const busy = busyLoops(cores);
  try {
    await pinProcess(rig.trevanik.child.pid, cores);
    await rig.startPreviews(3);
    // Each parvolet has started its browser, which is still starting.
    const companions = () => descendants(rig.trevanik.child.pid).filter((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`).endsWith('/parvolet');
      } catch {
        return false;
      }
    });
    await waitFor(() => companions().length === 3 && companions().every(
      (pid) => descendants(pid).length > 0), { timeoutMs: 60000, what: 'three browsers starting' });
    const { code, output } = await rig.trevanik.stop({ timeoutMs: 30000 });
    assert.equal(code, 0, output);
    assert.match(output, /Shutting down preview manager.*activePreviews=3/);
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
