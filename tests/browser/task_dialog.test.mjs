// The task dialog in the console: creating, editing, showing and deleting programs, with every
// check's message; what it saves lands in the editor's working copy and, after a commit, in the
// schedule file of the real trevanik.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { chooseMenu, openConsole, showView } from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, localDate, program, scheduleDocument, weeklyProgram } from './lib/schedule.mjs';
import {
  dialogState, eventElement, openEvent, openNewAt, saveExpectingAlert, showTab, typeAtEnd,
  waitForDialogClosed, workingSchedule,
} from './lib/task-dialog.mjs';
import { waitFor } from './lib/wait.mjs';

const today = new Date();
const initialSchedule = scheduleDocument([
  program({
    id: 'news', title: 'News', start: atLocal(today, 10), end: atLocal(today, 10, 59, 59),
    inputKind: 'ffmpeg_source', uri: '/media/news.mp4', inputSettings: { looping: true },
  }),
  weeklyProgram({
    id: 'quiz', title: 'Quiz', days: ['MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT', 'SUN'],
    startTime: '14:00:00', endTime: '14:30:00', inputKind: 'browser_source', uri: 'https://quiz.example/',
  }),
]);

let rig;
let trevanik;
let browser;
let page;
let errors;

before(async () => {
  rig = await startRig({ schedule: initialSchedule });
  ({ trevanik, browser } = rig);
});

after(async () => {
  await rig?.stop();
});

// Every test starts from the file's schedule in a fresh page.
beforeEach(async () => {
  await page?.context().close();
  await trevanik.writeJson('schedule.json', initialSchedule);
  ({ page, errors } = await openConsole(browser, trevanik.url, { programs: ['news', 'quiz'] }));
  await showView(page, 'editor');
  await eventElement(page, 'editor', 'News').waitFor();
});

function itemsTitled(document, title) {
  return document.schedule.filter((item) => item.title === title);
}

// Commits the working copy and waits until the schedule file holds what was committed.
async function commitAndRead(page, check) {
  await chooseMenu(page, 'Commit to Server');
  return waitFor(async () => {
    const file = await trevanik.readJson('schedule.json').catch(() => null);
    return file && check(file) ? file : null;
  }, { what: 'the committed schedule in the file' });
}

async function fill(page, id, value) {
  await page.fill(`#${id}`, value);
}

test('a new one-off program from a click on an empty slot', async () => {
  const at = atLocal(today, 16);
  await openNewAt(page, at);
  let state = await dialogState(page);
  assert.equal(state.heading, 'New Task');
  assert.equal(state.fields['task-start'].slice(0, 16), `${localDate(at)}T16:00`);
  assert.equal(state.fields['task-end'], `${localDate(at)}T16:59:59`);
  assert.equal(state.fields['task-duration'], '00:59:59');
  assert.equal(state.fields['task-input-kind'], 'browser_source');

  // The input name follows the title until the operator edits it.
  await typeAtEnd(page, '#task-title', 'Morning News!');
  assert.equal((await dialogState(page)).fields['task-input-name'], 'morning_news');
  await typeAtEnd(page, '#task-title', ' on');
  assert.equal((await dialogState(page)).fields['task-input-name'], 'morning_news_on');
  await showTab(page, 'Source');
  await fill(page, 'task-input-name', 'studio_feed');
  await typeAtEnd(page, '#task-title', 'e');
  assert.equal((await dialogState(page)).fields['task-input-name'], 'studio_feed');

  await page.selectOption('#task-input-kind', 'ffmpeg_source');
  assert.equal(await page.textContent('#task-uri-hint'), 'FFmpeg-compatible file/URL (e.g., rtmp://).');
  await fill(page, 'task-uri', 'srt://127.0.0.1:9000');
  await fill(page, 'task-settings', '{"buffering_mb": 4}');
  await showTab(page, 'Behavior');
  await fill(page, 'task-preload', '3');
  await page.selectOption('#task-on-end', 'stop');
  await page.click('#task-save');
  await waitForDialogClosed(page);

  const working = await workingSchedule(page);
  const [item] = itemsTitled(working, 'Morning News! one');
  assert.ok(item, JSON.stringify(working));
  assert.match(item.id, /^evt-/);
  assert.deepEqual(item.source, {
    name: 'studio_feed', inputKind: 'ffmpeg_source', uri: 'srt://127.0.0.1:9000',
    inputSettings: { buffering_mb: 4 }, transform: {},
  });
  assert.deepEqual(item.behavior, { onEndAction: 'stop', preloadSeconds: 3 });
  assert.equal(item.timing.start, atLocal(today, 16).toISOString());
  assert.equal(item.timing.end, atLocal(today, 16, 59, 59).toISOString());
  assert.equal(item.timing.isRecurring, false);

  const file = await commitAndRead(page, (f) => itemsTitled(f, 'Morning News! one').length === 1);
  const [saved] = itemsTitled(file, 'Morning News! one');
  assert.equal(saved.source.name, 'studio_feed');
  assert.equal(new Date(saved.timing.end).getTime(), atLocal(today, 16, 59, 59).getTime());
  assert.equal(file.schedule.length, 3);
  assert.deepEqual(errors, []);
});

test('a new weekly program keeps the checked days, its first date and its times of day', async () => {
  await openNewAt(page, atLocal(today, 18));
  await fill(page, 'task-title', 'Evening Loop');
  await showTab(page, 'Source');
  await fill(page, 'task-uri', 'https://loop.example/');
  await showTab(page, 'Timing');
  await page.click('label.switch:has(#task-recurring)');
  assert.equal(await page.isVisible('#task-recurring-fields'), true);
  await page.click('#task-weekdays label:has-text("Mon")');
  await page.click('#task-weekdays label:has-text("Wed")');
  await page.click('#task-weekdays label:has-text("Sun")');
  await fill(page, 'task-from', '2026-01-05');
  await page.click('#task-save');
  await waitForDialogClosed(page);

  const [item] = itemsTitled(await workingSchedule(page), 'Evening Loop');
  assert.deepEqual(item.timing, {
    start: '2026-01-05T18:00:00Z', end: '2026-01-05T18:59:59Z', isRecurring: true,
    recurrence: { daysOfWeek: ['MON', 'WED', 'SUN'], startRecur: '2026-01-05', endRecur: '' },
  });
  assert.deepEqual(item.source.inputKind, 'browser_source');
  const file = await commitAndRead(page, (f) => itemsTitled(f, 'Evening Loop').length === 1);
  assert.deepEqual(itemsTitled(file, 'Evening Loop')[0].timing.recurrence.daysOfWeek, ['MON', 'WED', 'SUN']);
});

test('editing a program fills the form from it and replaces it with a new identifier', async () => {
  await openEvent(page, 'News');
  const state = await dialogState(page);
  assert.equal(state.heading, 'Edit Task');
  assert.equal(state.fields['task-title'], 'News');
  assert.equal(state.fields['task-input-name'], 'news');
  assert.equal(state.fields['task-input-kind'], 'ffmpeg_source');
  assert.equal(state.fields['task-uri'], '/media/news.mp4');
  assert.equal(state.fields['task-settings'], '{\n  "looping": true\n}');
  assert.equal(state.fields['task-transform'], '');
  assert.equal(state.fields['task-end'], `${localDate(today)}T10:59:59`);
  assert.equal(await page.textContent('#preview-source'), '/media/news.mp4');

  await fill(page, 'task-title', 'News at Ten');
  await showTab(page, 'Source');
  await fill(page, 'task-transform', '{"positionX": 100}');
  await page.click('#task-save');
  await waitForDialogClosed(page);

  const working = await workingSchedule(page);
  assert.equal(itemsTitled(working, 'News').length, 0);
  const [item] = itemsTitled(working, 'News at Ten');
  assert.notEqual(item.id, 'news');
  assert.deepEqual(item.source.transform, { positionX: 100 });
  assert.deepEqual(item.source.inputSettings, { looping: true });
  // The second-exact end survives opening and saving.
  assert.equal(new Date(item.timing.end).getTime(), atLocal(today, 10, 59, 59).getTime());

  const file = await commitAndRead(page, (f) => itemsTitled(f, 'News at Ten').length === 1);
  assert.equal(itemsTitled(file, 'News').length, 0);
  assert.equal(file.schedule.length, 2);
});

test('deleting asks first and removes a weekly program\'s whole series', async () => {
  await openEvent(page, 'Quiz');
  const state = await dialogState(page);
  assert.equal(state.fields['task-recurring'], true);
  assert.equal(state.fields['task-start'].slice(11, 16), '14:00');
  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Are you sure you want to delete this event?');
    d.dismiss();
  });
  await page.click('#task-delete');
  assert.equal((await dialogState(page)).open, true);  // declined: nothing happened
  page.once('dialog', (d) => d.accept());
  await page.click('#task-delete');
  await waitForDialogClosed(page);
  assert.equal(await page.locator('#editor-calendar .fc-event', { hasText: 'Quiz' }).count(), 0);
  assert.equal(itemsTitled(await workingSchedule(page), 'Quiz').length, 0);
  const file = await commitAndRead(page, (f) => itemsTitled(f, 'Quiz').length === 0);
  assert.deepEqual(file.schedule.map((i) => i.id), ['news']);
});

test('the Monitor view shows a program read-only', async () => {
  await showView(page, 'monitor');
  await eventElement(page, 'monitor', 'News').click();
  await page.locator('#task-modal').waitFor({ state: 'visible' });
  const state = await dialogState(page);
  assert.equal(state.heading, 'Event Information');
  assert.equal(state.fields['task-title'], 'News');
  const disabled = await page.$$eval('#task-form input, #task-form select, #task-form textarea',
    (fields) => fields.filter((f) => !f.disabled).map((f) => f.id));
  assert.deepEqual(disabled, []);
  assert.equal(await page.isVisible('#task-save'), false);
  assert.equal(await page.isVisible('#task-delete'), false);
  assert.equal(await page.textContent('#task-cancel'), 'Close');
  await showTab(page, 'Preview');
  assert.equal(await page.isEnabled('#preview-play'), true);
  await page.click('#task-cancel');
  await waitForDialogClosed(page);

  // Opened again for editing, the dialog is its normal self.
  await showView(page, 'editor');
  await openEvent(page, 'News');
  assert.equal(await page.textContent('#task-cancel'), 'Cancel');
  assert.equal(await page.isEnabled('#task-title'), true);
  await page.keyboard.press('Escape');
  await waitForDialogClosed(page);
});

// Each check's message, in the order the checks run; the dialog stays open and nothing is saved.
test('every check stops the save with its message', async () => {
  const cases = [
    { name: 'no title', set: { 'task-title': '  ' }, message: 'Title is required.' },
    {
      name: 'a kind outside the list',
      prepare: (p) => p.evaluate(() => {
        const choice = document.getElementById('task-input-kind');
        choice.add(new Option('ndi_source', 'ndi_source'));
        choice.value = 'ndi_source';
      }),
      message: 'Input Kind is invalid.',
    },
    {
      name: 'no URI', set: { 'task-uri': '' },
      message: 'URI is required for input kind "ffmpeg_source".\n\nFFmpeg-compatible file/URL (e.g., rtmp://).',
    },
    { name: 'no input name', set: { 'task-input-name': ' ' }, message: 'Input Name is required.' },
    { name: 'no start', set: { 'task-start': '' }, message: 'Invalid date format.' },
    {
      name: 'start after end', set: { 'task-start': `${localDate(today)}T12:00:00` },
      message: 'Start time must be before End time.', duration: 'Invalid',
    },
    {
      name: 'weekly without a day', prepare: (p) => p.click('label.switch:has(#task-recurring)'),
      message: 'Please select at least one day for recurring events.',
    },
    { name: 'settings a number', set: { 'task-settings': '42' }, message: 'Settings (JSON) must be a valid JSON object.' },
    { name: 'settings a list', set: { 'task-settings': '[1, 2]' }, message: 'Settings (JSON) must be a valid JSON object.' },
    { name: 'transform a list', set: { 'task-transform': '[]' }, message: 'Transform (JSON) must be a valid JSON object.' },
    { name: 'settings not JSON', set: { 'task-settings': '{a:1}' }, message: /^Settings \(JSON\) contains invalid JSON\.\n\n.+/ },
  ];
  const before = await workingSchedule(page);
  for (const c of cases) {
    await openEvent(page, 'News');
    for (const tab of ['Source', 'Timing']) await showTab(page, tab);  // every field is reachable
    if (c.prepare) await c.prepare(page);
    for (const [id, value] of Object.entries(c.set || {})) {
      await page.evaluate(([fieldId, v]) => {
        const field = document.getElementById(fieldId);
        field.value = v;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.dispatchEvent(new Event('change', { bubbles: true }));
      }, [id, value]);
    }
    if (c.duration) assert.equal((await dialogState(page)).fields['task-duration'], c.duration, c.name);
    const message = await saveExpectingAlert(page);
    if (c.message instanceof RegExp) assert.match(message, c.message, c.name);
    else assert.equal(message, c.message, c.name);
    assert.equal((await dialogState(page)).open, true, c.name);
    await page.click('#task-cancel');
    await waitForDialogClosed(page);
  }
  assert.deepEqual(await workingSchedule(page), before);
  assert.equal(await page.textContent('#editor-status .status-text'), 'Synced');
});

test('a weekly program whose end lies before its start can be saved', async () => {
  await openEvent(page, 'Quiz');
  await showTab(page, 'Timing');
  await page.fill('#task-end', `${localDate(today)}T13:00:00`);
  await page.click('#task-save');
  await waitForDialogClosed(page);
  const [item] = itemsTitled(await workingSchedule(page), 'Quiz');
  assert.equal(item.timing.end.slice(11), '13:00:00Z');
});
