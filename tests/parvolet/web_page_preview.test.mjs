// A web page as a source preview in the console's task dialog, end to end: the real trevanik
// starts the real parvolet, which renders the page (served here on loopback) in Chromium, and
// the dialog's video plays it.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { openPage, screenshot } from '../browser/lib/chromium.mjs';
import { showView, wholeRowsAtTop } from '../browser/lib/console-page.mjs';
import { startRig } from '../browser/lib/rig.mjs';
import { atLocal, program, scheduleDocument } from '../browser/lib/schedule.mjs';
import {
  cutOffInDialog, openEvent, showTab, waitForDialogClosed,
} from '../browser/lib/task-dialog.mjs';
import { waitFor } from '../browser/lib/wait.mjs';

import { animatedPage, servePage } from './fixture_pages.mjs';

const PAGE = animatedPage({ tone: false });

let server;
let rig;

before(async () => {
  server = await servePage(PAGE);
  const today = new Date();
  rig = await startRig({
    schedule: scheduleDocument([
      program({ id: 'page', title: 'Page', start: atLocal(today, 9), end: atLocal(today, 9, 59, 59),
        inputKind: 'browser_source', uri: server.url }),
    ]),
  });
});

after(async () => {
  await rig?.stop();
  server?.close();
});

function video(page) {
  return page.evaluate(() => {
    const v = document.getElementById('preview-video');
    return { time: v.currentTime, width: v.videoWidth, height: v.videoHeight };
  });
}

test('the task dialog previews a web page and the video plays', async () => {
  const { trevanik, browser } = rig;
  const { page, errors } = await openPage(browser, trevanik.url);
  await showView(page, 'editor');
  await openEvent(page, 'Page');
  await showTab(page, 'Preview');
  await page.click('#preview-play');
  assert.equal(await page.textContent('#preview-loading-text'),
    'Loading browser engine (5-10 seconds)...');
  await waitFor(async () => (await video(page)).time > 1.5,
    { timeoutMs: 90000, what: 'the web page preview to play' });
  const first = await video(page);
  const later = await waitFor(async () => {
    const now = await video(page);
    return now.time > first.time + 0.5 && now;
  }, { what: `the web page preview to play on from ${first.time} s` });
  assert.deepEqual([later.width, later.height], [1280, 720]);
  assert.deepEqual(await cutOffInDialog(page), []);
  await wholeRowsAtTop(page);
  await screenshot(page, 'task-dialog-web-page-preview');

  await page.click('#preview-stop');
  await waitFor(async () => (await fs.readdir(trevanik.path('hls'))).length === 0,
    { what: 'the preview folder to be removed' });
  await page.click('#task-cancel');
  await waitForDialogClosed(page);
  assert.deepEqual(errors, []);
});
