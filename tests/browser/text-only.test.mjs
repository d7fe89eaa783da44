// Whatever comes from the server or from a schedule enters the page as text: a title or a
// version holding markup shows as those characters and runs nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { openPage } from './lib/chromium.mjs';
import {
  EDITOR, MONITOR, acceptDialogs, chooseMenu, events, showView, waitForLight, waitForLog,
} from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, program, scheduleDocument } from './lib/schedule.mjs';
import { waitFor } from './lib/wait.mjs';

const MARKUP = '<img src=x onerror="window.__ran=(window.__ran||0)+1">';
const TITLE = `News ${MARKUP}`;

let obs;
let trevanik;
let browser;
let rig;
let folder;

before(async () => {
  rig = await startRig({ obs: { obsVersion: `29 ${MARKUP}` }, schedule: scheduleDocument([]) });
  ({ obs, trevanik, browser } = rig);
  folder = await fs.mkdtemp(path.join(os.tmpdir(), 'console-files-'));
});

after(async () => {
  if (folder) await fs.rm(folder, { recursive: true, force: true });
  await rig?.stop();
});

test('a committed title and an OBS version holding markup show as text and run nothing', async () => {
  const { page, context, errors } = await openPage(browser, trevanik.url);
  acceptDialogs(page);
  await waitForLight(page, 'obs', 'green', `OBS: Connected (29 ${MARKUP})`);
  await obs.drop();
  await obs.back();
  await waitForLog(page, `OBS connected: 29 ${MARKUP}`);

  const now = new Date();
  const file = path.join(folder, 'markup.json');
  await fs.writeFile(file, JSON.stringify(scheduleDocument([
    program({ id: 'markup', title: TITLE, start: atLocal(now, 2), end: atLocal(now, 3), uri: MARKUP }),
  ])));
  await showView(page, 'editor');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), chooseMenu(page, 'Load from File')]);
  await chooser.setFiles(file);
  await waitFor(async () => (await events(page, EDITOR, TITLE)).length === 1, { what: 'the loaded program' });
  await chooseMenu(page, 'Commit to Server');
  await waitFor(async () => (await trevanik.readJson('schedule.json')).schedule[0]?.title === TITLE,
    { what: 'the title in the schedule file' });
  await chooseMenu(page, 'Get from Server');
  await showView(page, 'monitor');
  await waitFor(async () => (await events(page, MONITOR, TITLE)).length === 1, { what: 'the title in the monitor' });

  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.getAttribute(`${MONITOR} .fc-timegrid-event`, 'title'), `${TITLE}\n02:00:00 - 03:00:00`);
  assert.deepEqual(errors, []);
  await context.close();
});
