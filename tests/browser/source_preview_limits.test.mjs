// What browsers can make the real trevanik do with source previews, over its WebSocket and with
// the real parvolet: each row is one request from one browser and the answer it must get, with the
// preview folders that exist afterwards. Two previews may run at once here.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { openPage } from './lib/chromium.mjs';
import { previewSockets } from './lib/preview-sockets.mjs';
import { startRig } from './lib/rig.mjs';
import { waitFor } from './lib/wait.mjs';

const LIMIT = 2;
let mediaDir;
let media;
let rig;
let trevanik;
let sockets;

before(async () => {
  mediaDir = await fs.mkdtemp(path.join(os.tmpdir(), 'trevanik-media-'));
  media = path.join(mediaDir, 'long.mp4');
  await promisify(execFile)('ffmpeg', [
    '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=2', '-t', '600',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '4', media,
  ]);
  rig = await startRig({ config: { webServer: { maxPreviews: LIMIT } } });
  trevanik = rig.trevanik;
  // A page of the console's own origin with none of its scripts: its sockets are the browsers.
  const { page } = await openPage(rig.browser, `${trevanik.url}favicon.svg`);
  sockets = previewSockets(page);
});

after(async () => {
  await rig?.stop();
  if (mediaDir) await fs.rm(mediaDir, { recursive: true, force: true });
});

async function folders() {
  return (await fs.readdir(trevanik.path('hls'))).sort();
}

test('every request gets its answer and holds no more than it may', async () => {
  const refused = `Too many previews running (at most ${LIMIT}). Try again when one has stopped.`;
  const start = (uri) => ({ action: 'startPreview', payload: { inputKind: 'ffmpeg_source', uri, inputSettings: {} } });
  const ready = (n) => ({ action: 'previewReady', payload: { hlsUrl: `/hls/preview-${n}/playlist.m3u8` } });
  const rows = [
    {
      name: 'a null payload', from: 'a', send: { action: 'startPreview', payload: null },
      answer: { action: 'previewError', payload: { error: 'Invalid preview request format' } },
      withinMs: 5000, folders: [],
    },
    {
      // Answered as soon as parvolet gives up, long before the 30 s wait for a segment ends.
      name: 'a file that does not exist', from: 'a', send: start(path.join(mediaDir, 'missing.mp4')),
      answer: /^parvolet exited before the preview was ready\nStderr: [^]*Input file does not exist: /,
      withinMs: 15000, folders: [],
    },
    { name: 'a first preview', from: 'a', send: start(media), answer: ready(2), withinMs: 30000, folders: ['preview-2'] },
    { name: 'a second preview', from: 'b', send: start(media), answer: ready(3), withinMs: 30000, folders: ['preview-2', 'preview-3'] },
    {
      name: 'a third browser beyond the limit', from: 'c', send: start(media),
      answer: { action: 'previewError', payload: { error: refused } }, withinMs: 5000,
      folders: ['preview-2', 'preview-3'],
    },
    {
      // Its old preview is still stopping when the new one starts: the new one takes its place.
      name: 'a browser at the limit replacing its own preview', from: 'a', send: start(media),
      answer: ready(4), withinMs: 30000, folders: ['preview-3', 'preview-4'],
    },
  ];
  for (const row of rows) {
    await sockets.open(row.from);
    const sentAt = Date.now();
    await sockets.send(row.from, row.send);
    const got = await sockets.nextMessage(row.from, row.withinMs);
    if (row.answer instanceof RegExp) {
      assert.equal(got.action, 'previewError', row.name);
      assert.match(got.payload.error, row.answer, row.name);
    } else {
      assert.deepEqual(got, row.answer, row.name);
    }
    assert.ok(Date.now() - sentAt < row.withinMs, row.name);
    // A refused start made no folder; folders of stopped previews go soon after.
    if (row.answer.payload?.error === refused) assert.deepEqual(await folders(), row.folders, row.name);
    await waitFor(async () => JSON.stringify(await folders()) === JSON.stringify(row.folders),
      { what: `the folders ${row.folders} after "${row.name}"` });
  }
  for (const name of ['a', 'b', 'c']) await sockets.close(name);
  await waitFor(async () => (await folders()).length === 0, { what: 'every preview folder to go' });
});
