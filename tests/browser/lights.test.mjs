// The header's status lights follow the page's own connection, OBS's connection and the virtual
// camera, with their tooltips.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, openPage } from './lib/chromium.mjs';
import { logLines, waitForLight } from './lib/console-page.mjs';
import { startFakeObs } from './lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from './lib/trevanik.mjs';
import { waitFor } from './lib/wait.mjs';

let obs;
let trevanik;
let browser;

before(async () => {
  obs = await startFakeObs();
  trevanik = await startTrevanik({ config: trevanikConfig({ obs: { port: obs.port } }) });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  const exit = await trevanik?.stop();
  await obs?.stop();
  assert.equal(exit?.code, 0, exit?.output);
});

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
