// The console works under every address an operator reaches this machine by: "localhost", the
// loopback and LAN addresses and the machine's own name. Each page loads, its "/ws" passes the
// Host and Origin checks (green Server light, the schedule arrives) and it can commit. A foreign
// name that resolves to this machine, as after DNS rebinding, gets only the refusal.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, test } from 'node:test';

import { launchChromium, openPage } from './lib/chromium.mjs';
import { chooseMenu, showView, waitForLight, waitForLog } from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, program, scheduleDocument } from './lib/schedule.mjs';
import { waitFor } from './lib/wait.mjs';

let trevanik;
let browser;
let rig;

before(async () => {
  const now = new Date();
  rig = await startRig({
    schedule: scheduleDocument([program({ id: 'a', start: atLocal(now, 1), end: atLocal(now, 2) })]),
  });
  ({ trevanik, browser } = rig);
});

after(() => rig?.stop());

function writes() {
  return trevanik.output().split('Successfully wrote new schedule to file').length - 1;
}

function addresses(port) {
  const hosts = ['localhost', '127.0.0.1', os.hostname()];
  const lan = Object.values(os.networkInterfaces()).flat()
    .find((a) => a.family === 'IPv4' && !a.internal);
  if (lan) hosts.push(lan.address);
  return hosts.map((host) => `http://${host}:${port}/`);
}

test('the console loads, connects and commits under each of the machine\'s addresses', async () => {
  for (const url of addresses(trevanik.port)) {
    const { page, context, errors } = await openPage(browser, url);
    try {
      await waitForLight(page, 'server', 'green', 'Server: Connected');
      await waitForLog(page, 'Schedule loaded (1 events)');
      const before = writes();
      await showView(page, 'editor');
      await chooseMenu(page, 'Commit to Server');
      await waitForLog(page, 'Committed 1 events to server');
      await waitFor(() => writes() > before, { what: `the commit from ${url} to reach the file` });
      assert.equal((await trevanik.readJson('schedule.json')).schedule[0].id, 'a', url);
      assert.deepEqual(errors, [], url);
    } finally {
      await context.close();
    }
  }
});

test('a foreign name resolving to this machine gets the refusal and no console', async () => {
  const rebound = await launchChromium({ args: ['--host-resolver-rules=MAP evil.example 127.0.0.1'] });
  try {
    const context = await rebound.newContext();
    const page = await context.newPage();
    const response = await page.goto(`http://evil.example:${trevanik.port}/`);
    assert.equal(response.status(), 403);
    assert.equal(await page.textContent('body'), '403 Forbidden: host name not allowed\n');
    const socket = await page.evaluate((port) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://evil.example:${port}/ws`);
      ws.onopen = () => resolve('open');
      ws.onerror = () => resolve('refused');
    }), trevanik.port);
    assert.equal(socket, 'refused');
  } finally {
    await rebound.close();
  }
});
