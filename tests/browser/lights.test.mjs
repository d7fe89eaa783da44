// The header's status lights follow the page's own connection, OBS's connection and the virtual
// camera, with their tooltips.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage } from './lib/chromium.mjs';
import { logLines, waitForLight } from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { waitFor } from './lib/wait.mjs';

let obs;
let trevanik;
let browser;
let rig;

before(async () => {
  rig = await startRig();
  ({ obs, trevanik, browser } = rig);
});

after(() => rig?.stop());

test('lights follow OBS, the virtual camera and the page\'s own connection', async () => {
  const { page, errors } = await openPage(browser, trevanik.url);
  await waitForLight(page, 'server', 'green', 'Server: Connected');
  await waitForLight(page, 'obs', 'green', 'OBS: Connected (29.0.2)');
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');

  await obs.virtualCam(true);
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  await obs.drop();
  await waitForLight(page, 'obs', 'red', 'OBS: Disconnected');
  await obs.back();
  await waitForLight(page, 'obs', 'green', 'OBS: Connected (29.0.2)');
  await obs.virtualCam(false);
  await waitForLight(page, 'preview', 'red', 'Preview: No Stream');

  // The server goes away: everything the page knew is stale until it reconnects by itself.
  await obs.virtualCam(true);
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  const stopped = trevanik.restart();
  await waitFor(async () => (await logLines(page)).some((l) => l.endsWith('] Disconnected from server, reconnecting...')),
    { what: 'the page to notice the lost server' });
  const lost = await Promise.all(['obs', 'preview'].map((n) => page.evaluate((id) => document.getElementById(id).title, `${n}-light`)));
  assert.deepEqual(lost, ['OBS: Disconnected', 'Preview: No Stream']);
  await stopped;
  await waitForLight(page, 'server', 'green', 'Server: Connected', { timeoutMs: 15000 });
  await waitForLight(page, 'obs', 'green', 'OBS: Connected (29.0.2)');
  await waitForLight(page, 'preview', 'green', 'Preview: Stream Ready (click play)');
  const log = await logLines(page);
  assert.ok(log.some((l) => l.endsWith('] Reconnected to server')), log.join('\n'));
  assert.deepEqual(errors.filter((e) => !/WebSocket|ERR_CONNECTION_REFUSED/.test(e)), []);
});

test('the activity log keeps the newest 100 entries and shows the newest at its end', async () => {
  const { page, context } = await openPage(browser, trevanik.url);
  await waitForLight(page, 'server', 'green', 'Server: Connected');
  const log = await page.evaluate(async () => {
    const { addLogMessage } = await import('/shared/ui-updater.mjs');
    for (let i = 1; i <= 105; i++) addLogMessage(`line ${i}`, i % 2 ? 'info' : 'warning');
    const area = document.getElementById('activity-log');
    return {
      lines: [...area.children].map((e) => e.textContent),
      atEnd: Math.abs(area.scrollTop + area.clientHeight - area.scrollHeight) <= 1,
    };
  });
  assert.equal(log.lines.length, 100);
  assert.match(log.lines[0], /^\[[^\]]+\] line 6$/);
  assert.match(log.lines[99], /^\[[^\]]+\] line 105$/);
  assert.ok(log.atEnd, 'scrolled to the newest entry');
  await context.close();
});
