// The console behind Basic authentication and over HTTPS: every file and the WebSocket carry
// the browser's credentials, and the socket is wss: because the page came over https:.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage } from './lib/chromium.mjs';
import { waitForLight, waitForLog } from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, program, scheduleDocument } from './lib/schedule.mjs';
import { makeSelfSignedCert } from './lib/trevanik.mjs';

const USER = 'operator';
const PASSWORD = 'correct horse';

let trevanik;
let browser;
let rig;
let certs;

before(async () => {
  certs = await fs.mkdtemp(path.join(os.tmpdir(), 'console-certs-'));
  const { certFile, keyFile } = await makeSelfSignedCert(certs);
  const now = new Date();
  rig = await startRig({
    config: { webServer: { user: USER, password: PASSWORD, enableTls: true, certFilePath: certFile, keyFilePath: keyFile } },
    schedule: scheduleDocument([program({ id: 'a', start: atLocal(now, 1), end: atLocal(now, 2) })]),
  });
  ({ trevanik, browser } = rig);
});

after(async () => {
  if (certs) await fs.rm(certs, { recursive: true, force: true });
  await rig?.stop();
});

test('over HTTPS with Basic authentication the page loads, connects with wss: and gets its data', async () => {
  assert.match(trevanik.url, /^https:/);
  const denied = await new Promise((resolve, reject) => {
    https.get(trevanik.url, { rejectUnauthorized: false }, (res) => {
      res.resume();
      resolve(res);
    }).on('error', reject);
  });
  assert.equal(denied.statusCode, 401);
  assert.match(denied.headers['www-authenticate'], /^Basic /);

  const { page, context: signedIn, errors } = await openPage(browser, trevanik.url, {
    ignoreHTTPSErrors: true, httpCredentials: { username: USER, password: PASSWORD },
  });
  // Every route, "/ws" included, needs the credentials, and an https: page may open no ws:
  // socket: a green Server light shows a wss: socket that carried them.
  await waitForLight(page, 'server', 'green', 'Server: Connected');
  await waitForLight(page, 'obs', 'green', 'OBS: Connected (29.0.2)');
  await waitForLog(page, 'Schedule loaded (1 events)');
  const url = await page.evaluate(() => performance.getEntriesByType('resource')
    .map((e) => e.name).find((n) => n.includes('index.global.min.js')));
  assert.match(url, /^https:\/\/127\.0\.0\.1:\d+\/vendor\/fullcalendar-6\.1\.19\/dist\/index\.global\.min\.js$/);
  assert.ok(trevanik.output().includes('WebSocket connected'), 'the socket reached the hub');
  assert.deepEqual(errors, []);
  await signedIn.close();
});
