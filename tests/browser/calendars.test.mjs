// The monitor and editor calendars against the real trevanik and the fake OBS: what the monitor
// shows, edits that are committed into the schedule file and onto OBS, the editor's status,
// refused commits, schedules saved to and loaded from files, and the monitor drawn at its width
// after a schedule came while the editor was shown. A test that places programs around the present
// gives the page its own "now" as a clock that stands still, so that the page's day and week are
// the test's even when midnight passes meanwhile.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { screenshot } from './lib/chromium.mjs';
import {
  EDITOR, MONITOR, acceptDialogs, afterPageTimers, chooseMenu, clippedLabels, dragEvent, editorStatus, events,
  logLines, openConsole as openConsoleAt, resizeEvent, showView, waitForLog, wholeRowsAtTop,
} from './lib/console-page.mjs';
import { startRig } from './lib/rig.mjs';
import { atLocal, localDate, program, scheduleDocument, weeklyProgram } from './lib/schedule.mjs';
import { waitFor } from './lib/wait.mjs';

const DAY_NAMES = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
const HOUR = 3600000;
const pad = (n) => String(n).padStart(2, '0');
const clock = (h) => `${pad(h)}:00:00`;

let obs;
let trevanik;
let browser;
let rig;

before(async () => {
  rig = await startRig({ schedule: scheduleDocument([]) });
  ({ obs, trevanik, browser } = rig);
});

after(() => rig?.stop());

let programs = [];  // the ids of the schedule last written

// Writes the schedule file; openConsole waits until trevanik has loaded it.
async function useSchedule(items) {
  programs = items.map((item) => item.id);
  await trevanik.writeJson('schedule.json', scheduleDocument(items));
}

// The console in a fresh page with the schedule last written; with `now` (a Date), the page's
// clock stands at that instant.
function openConsole(now) {
  return openConsoleAt(browser, trevanik.url, { programs, fixedTime: now });
}

// Three weekdays that are not today, so that nothing weekly stands in the way of today's edits.
function otherDays(now) {
  return [1, 3, 5].map((k) => (now.getDay() + k) % 7);
}

function datesInWeekOf(now, weekdays) {
  return weekdays.map((d) => localDate(new Date(now.getFullYear(), now.getMonth(), now.getDate() - now.getDay() + d)))
    .sort();
}

test('the monitor shows the schedule, marks the program on air and repeats a weekly one on its days', async () => {
  const now = new Date();
  const days = otherDays(now);
  await useSchedule([
    program({ id: 'on-air', title: 'On air', start: new Date(now.getTime() - 30000), end: new Date(now.getTime() + 60 * 60000) }),
    program({ id: 'ended', title: 'Ended', start: new Date(now.getTime() - 61 * 60000), end: new Date(now.getTime() - 60000) }),
    weeklyProgram({ id: 'weekly', title: 'Weekly card', days: days.map((d) => DAY_NAMES[d]), startTime: '06:00:00', endTime: '07:30:00' }),
  ]);
  const { page, context, errors } = await openConsole(now);

  const onAir = await page.$$eval(`${MONITOR} .fc-timegrid-event`, (all) => all.map((e) => ({
    title: e.querySelector('.fc-event-title')?.textContent, current: e.classList.contains('current-program'),
  })));
  // (A program that runs over midnight is drawn in two pieces.)
  assert.deepEqual([...new Set(onAir.filter((e) => e.current).map((e) => e.title))], ['On air']);

  const weekly = await events(page, MONITOR, 'Weekly card');
  assert.deepEqual(weekly.map((e) => e.date).sort(), datesInWeekOf(now, days));
  assert.ok(weekly.every((e) => e.time.startsWith('06:00:00 - 07:30:00')), JSON.stringify(weekly));
  await page.click(`${MONITOR} .fc-next-button`);
  const nextWeek = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 7);
  assert.deepEqual((await events(page, MONITOR, 'Weekly card')).map((e) => e.date).sort(), datesInWeekOf(nextWeek, days));
  await page.click(`${MONITOR} .fc-today-button`);

  await wholeRowsAtTop(page);
  await screenshot(page, 'monitor-view');
  assert.deepEqual(await clippedLabels(page), []);
  assert.deepEqual(errors, []);
  await context.close();
});

// The width of each day column of the calendar as drawn, in whole pixels.
function columnWidths(page, calendar) {
  return page.$$eval(`${calendar} td.fc-timegrid-col[data-date]`,
    (cells) => cells.map((c) => Math.round(c.getBoundingClientRect().width)));
}

// How many schedules the page has got from the server so far.
async function schedulesLoaded(page) {
  return (await logLines(page)).filter((l) => /Schedule loaded \(\d+ events\)$/.test(l)).length;
}

test('the monitor is drawn at its width when shown again after a schedule came while the editor was shown', async () => {
  const now = new Date();
  await useSchedule([program({ id: 'card', title: 'Card', start: atLocal(now, 14), end: atLocal(now, 15) })]);
  const { page, context, errors } = await openConsole();
  acceptDialogs(page);
  const fresh = await columnWidths(page, MONITOR);
  assert.equal(fresh.length, 7);
  assert.ok(fresh.every((width) => width > 50), JSON.stringify(fresh));

  const ways = [
    { what: '"Get from Server"', fetch: () => chooseMenu(page, 'Get from Server') },
    { what: 'a reconnection', fetch: () => trevanik.restart() },
  ];
  for (const { what, fetch } of ways) {
    await showView(page, 'editor');
    const loaded = await schedulesLoaded(page);
    await fetch();
    // A page that lost its connection tries again 5 s later.
    await waitFor(async () => (await schedulesLoaded(page)) > loaded, { timeoutMs: 30000, what: `the schedule after ${what}` });
    await showView(page, 'monitor');
    assert.deepEqual(await columnWidths(page, MONITOR), fresh, what);
  }
  await wholeRowsAtTop(page);
  await screenshot(page, 'monitor-after-editor');
  assert.deepEqual(await clippedLabels(page), []);
  assert.deepEqual(errors.filter((e) => !e.includes('WebSocket')), []);
  await context.close();
});

// The computed look of the drawn events with that title.
function looks(page, calendar, title) {
  return page.$$eval(`${calendar} .fc-timegrid-event`, (all, wanted) => all
    .filter((e) => e.querySelector('.fc-event-title')?.textContent === wanted)
    .map((e) => {
      const box = getComputedStyle(e);
      const heading = getComputedStyle(e.querySelector('.fc-event-title'));
      return {
        current: e.classList.contains('current-program'),
        background: box.backgroundColor,
        leftBorder: `${box.borderLeftWidth} ${box.borderLeftColor}`,
        title: `${heading.color} ${heading.fontWeight}`,
      };
    }), title);
}

test('the program on air shows the on-air look over its own colours in both calendars', async () => {
  // The page's clock stands still at 15:57 today, so what covers "now" does not depend on the hour
  // the test runs at, the programs lie in the part of the day the calendars scroll to, and the
  // line that marks the present runs below their titles.
  const now = atLocal(new Date(), 15, 57);
  const colours = (textColor, backgroundColor, borderColor) => ({
    general: { description: '', tags: [], classNames: [], textColor, backgroundColor, borderColor },
  });
  const newProgram = colours('#f8fafc', '#3b82f6', '#22c55e');
  await useSchedule([
    program({ id: 'blue', title: 'Blue on air', start: atLocal(now, 15), end: atLocal(now, 16), ...newProgram }),
    weeklyProgram({ id: 'dark', title: 'Dark weekly', days: [DAY_NAMES[now.getDay()]], startTime: '15:00:00',
      endTime: '16:00:00', ...colours('#111827', '#7f1d1d', '#fbbf24') }),
    program({ id: 'later', title: 'Blue later', start: atLocal(now, 17), end: atLocal(now, 18), ...newProgram }),
  ]);
  const { page, context, errors } = await openConsole(now);

  const onAir = {
    current: true, background: 'rgb(219, 234, 254)', leftBorder: '4px rgb(59, 130, 246)', title: 'rgb(59, 130, 246) 700',
  };
  const cases = [
    { title: 'Blue on air', look: onAir },
    { title: 'Dark weekly', look: onAir },
    { title: 'Blue later', look: { current: false, background: 'rgb(59, 130, 246)' } },
  ];
  for (const [view, calendar] of [['monitor', MONITOR], ['editor', EDITOR]]) {
    await showView(page, view);
    for (const { title, look } of cases) {
      const drawn = await looks(page, calendar, title);
      assert.equal(drawn.length, 1, `${view}: ${title}`);
      for (const [key, value] of Object.entries(look)) assert.equal(drawn[0][key], value, `${view}: ${title}: ${key}`);
    }
    // The day view gives the two programs on air room for their titles.
    await page.click(`${calendar} .fc-timeGridDay-button`);
    await wholeRowsAtTop(page);
    await screenshot(page, `on-air-look-${view}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a program dragged and resized in the editor is committed to the file and goes on air in OBS', async () => {
  // The moved program must be on air in trevanik, whose clock is the real one, once committed:
  // its two hours from the start of the present hour leave at least one. From 23:00 they run over
  // midnight, and the page shows the part on the page's today.
  const now = new Date();
  const h = now.getHours();
  const from = h >= 12 ? h - 5 : h + 4;
  const to = h;
  const shownEnd = clock(Math.min(to + 2, 24) % 24);
  const days = otherDays(now);
  await useSchedule([
    program({ id: 'move-me', title: 'Move me', start: atLocal(now, from), end: atLocal(now, from + 1),
      inputSettings: { color: 4278190335 } }),
    weeklyProgram({ id: 'weekly', title: 'Weekly card', days: days.map((d) => DAY_NAMES[d]), startTime: '06:00:00', endTime: '07:00:00' }),
  ]);
  const { page, context, errors } = await openConsole(now);
  const dialogs = acceptDialogs(page);
  await showView(page, 'editor');
  assert.equal(await editorStatus(page), 'Synced');
  assert.equal(await page.isVisible('#editor-status'), true);

  await resizeEvent(page, EDITOR, 'Move me', 1);
  await waitFor(async () => (await events(page, EDITOR, 'Move me'))[0]?.time.startsWith(`${clock(from)} - ${clock(from + 2)}`),
    { what: 'the program one hour longer' });
  assert.equal(await editorStatus(page), '4 unsaved changes', 'one program and three weekly occurrences');
  await dragEvent(page, EDITOR, 'Move me', { date: localDate(now), time: clock(to) });
  await waitFor(async () => (await events(page, EDITOR, 'Move me'))[0]?.time.startsWith(`${clock(to)} - ${shownEnd}`),
    { what: 'the program at its new time' });

  await chooseMenu(page, 'Commit to Server');
  await waitForLog(page, 'Committed 2 events to server');
  const start = atLocal(now, to);
  const committed = await waitFor(async () => {
    const file = await trevanik.readJson('schedule.json');
    const moved = file.schedule.find((p) => p.id === 'move-me');
    return moved.timing.start === start.toISOString() ? file : null;
  }, { what: 'the schedule file to hold the new time' });
  const moved = committed.schedule.find((p) => p.id === 'move-me');
  assert.equal(moved.timing.end, new Date(start.getTime() + 2 * HOUR).toISOString());
  assert.deepEqual(moved.source.inputSettings, { color: 4278190335 });
  assert.deepEqual(committed.schedule.find((p) => p.id === 'weekly').timing.recurrence.daysOfWeek,
    days.map((d) => DAY_NAMES[d]));
  const created = await obs.waitForRequest((r) => r.type === 'CreateInput' && r.data.inputName === '_sched_move-me');
  assert.equal(created.data.inputKind, 'color_source_v3');
  assert.equal(await editorStatus(page), '4 unsaved changes', 'a commit alone does not mark the editor saved');
  await wholeRowsAtTop(page);
  await screenshot(page, 'editor-view');
  assert.deepEqual(await clippedLabels(page), []);

  await chooseMenu(page, 'Get from Server');
  await waitFor(async () => (await editorStatus(page)) === 'Synced', { what: 'the editor to be synced' });
  assert.ok(dialogs.includes('Load schedule from server? This will replace all current unsaved events.'), dialogs.join('\n'));
  await showView(page, 'monitor');
  assert.equal(await page.isVisible('#editor-status'), false);
  assert.ok((await events(page, MONITOR, 'Move me'))[0].time.startsWith(`${clock(to)} - ${shownEnd}`));
  assert.deepEqual(errors, []);
  await context.close();
});

test('moving one weekly occurrence moves the whole series only when the operator agrees', async () => {
  const now = new Date();
  const days = otherDays(now);
  await useSchedule([
    weeklyProgram({ id: 'series', title: 'Series', days: days.slice(0, 2).map((d) => DAY_NAMES[d]), startTime: '09:00:00', endTime: '10:00:00' }),
  ]);
  const { page, context } = await openConsole(now);
  await showView(page, 'editor');
  const dates = datesInWeekOf(now, days.slice(0, 2));
  const third = datesInWeekOf(now, [days[2]])[0];

  let answer = false;
  const asked = [];
  page.on('dialog', (dialog) => {
    asked.push(dialog.message());
    return answer ? dialog.accept() : dialog.dismiss();
  });
  await dragEvent(page, EDITOR, 'Series', { date: third, time: '11:00:00' });
  await waitFor(() => asked.length === 1, { what: 'the question' });
  assert.equal(asked[0], 'This will update all events in this recurring series. Continue?');
  let drawn = await events(page, EDITOR, 'Series');
  assert.deepEqual(drawn.map((e) => [e.date, e.time.slice(0, 8)]).sort(), dates.map((d) => [d, '09:00:00']));

  answer = true;
  await dragEvent(page, EDITOR, 'Series', { date: third, time: '11:00:00' });
  await waitFor(async () => (await events(page, EDITOR, 'Series')).every((e) => e.time.startsWith('11:00:00 - 12:00:00')),
    { what: 'the series at 11:00' });
  drawn = await events(page, EDITOR, 'Series');
  assert.deepEqual(drawn.map((e) => e.date).sort(), dates, 'the days stay');
  await context.close();
});

test('each calendar zooms through the slot lengths on its own and stops at both ends', async () => {
  await useSchedule([]);
  const { page, context } = await openConsole();
  await showView(page, 'editor');
  const slot = (calendar) => page.$$eval(`${calendar} td.fc-timegrid-slot-lane`, (rows) => rows[1].dataset.time);
  const zoom = async (calendar, button, times) => {
    for (let i = 0; i < times; i++) {
      await page.click(`${calendar} .fc-${button}-button`);
      await afterPageTimers(page, 80);  // the calendar scrolls back to its centre 50 ms after a zoom
    }
  };
  await zoom(EDITOR, 'zoomOut', 1);
  assert.equal(await slot(EDITOR), '01:00:00', 'no coarser level');
  const levels = [];
  for (let i = 0; i < 6; i++) {
    await zoom(EDITOR, 'zoomIn', 1);
    levels.push(await slot(EDITOR));
  }
  assert.deepEqual(levels, ['00:30:00', '00:15:00', '00:05:00', '00:01:00', '00:00:30', '00:00:30']);
  await showView(page, 'monitor');
  assert.equal(await slot(MONITOR), '01:00:00', 'the monitor keeps its own zoom');
  await context.close();
});

async function downloadSchedule(page, file) {
  const [download] = await Promise.all([page.waitForEvent('download'), chooseMenu(page, 'Save to File')]);
  assert.match(download.suggestedFilename(), /^schedule-\d{4}-\d\d-\d\d\.json$/);
  await download.saveAs(file);
  return JSON.parse(await fs.readFile(file, 'utf8'));
}

async function loadSchedule(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), chooseMenu(page, 'Load from File')]);
  await chooser.setFiles(file);
}

test('a schedule saved to a file loads back to the same document; a file without programs is refused', async () => {
  const now = new Date();
  await useSchedule([
    program({ id: 'one', title: 'One', start: atLocal(now, 3), end: atLocal(now, 4, 30) }),
    weeklyProgram({ id: 'two', title: 'Two', days: ['MON', 'THU'], startTime: '22:00:00', endTime: '01:00:00', startRecur: '2020-01-06' }),
  ]);
  const { page, context, errors } = await openConsole(now);
  const dialogs = acceptDialogs(page);
  await showView(page, 'editor');
  const folder = await fs.mkdtemp(path.join(os.tmpdir(), 'console-files-'));
  try {
    const saved = await downloadSchedule(page, path.join(folder, 'saved.json'));
    assert.deepEqual(saved.schedule.map((p) => [p.id, p.timing.start]),
      [['one', atLocal(now, 3).toISOString()], ['two', '2020-01-06T22:00:00Z']]);

    await chooseMenu(page, 'New Schedule');
    await waitFor(async () => (await editorStatus(page)) === 'Unsaved changes', { what: 'an empty editor' });
    await chooseMenu(page, 'Commit to Server');
    await waitForLog(page, 'Committed 0 events to server');
    await waitFor(async () => (await trevanik.readJson('schedule.json')).schedule.length === 0,
      { what: 'an empty schedule in the file' });
    await loadSchedule(page, path.join(folder, 'saved.json'));
    await waitFor(async () => (await events(page, EDITOR, 'One')).length === 1, { what: 'the loaded program' });
    assert.deepEqual(await downloadSchedule(page, path.join(folder, 'again.json')), saved);

    await fs.writeFile(path.join(folder, 'bad.json'), JSON.stringify({ programs: [] }));
    await fs.writeFile(path.join(folder, 'broken.json'), '{"schedule": [');
    for (const name of ['bad.json', 'broken.json']) {
      dialogs.length = 0;
      await loadSchedule(page, path.join(folder, name));
      await waitFor(() => dialogs.length > 0, { what: 'the alert' });
      assert.match(dialogs[0], /^Error parsing the JSON file: /);
    }
    assert.match(dialogs[0], /JSON/);
    assert.equal((await events(page, EDITOR, 'One')).length, 1, 'a refused file changes nothing');
    assert.deepEqual(errors.filter((e) => !e.includes('JSON Parse Error')), []);
  } finally {
    await fs.rm(folder, { recursive: true, force: true });
    await context.close();
  }
});

test('a commit the server refuses is shown as an error and the working copy stays', async () => {
  const now = new Date();
  await useSchedule([program({ id: 'kept', title: 'Kept', start: atLocal(now, 1), end: atLocal(now, 2) })]);
  const before = await trevanik.readText('schedule.json');
  const { page, context } = await openConsole(now);
  acceptDialogs(page);
  await showView(page, 'editor');
  const folder = await fs.mkdtemp(path.join(os.tmpdir(), 'console-files-'));
  try {
    // A fraction of a second to preload is no whole number: the server refuses the schedule.
    const file = path.join(folder, 'fraction.json');
    await fs.writeFile(file, JSON.stringify(scheduleDocument([
      { ...program({ id: 'odd', title: 'Odd', start: atLocal(now, 5), end: atLocal(now, 6) }), behavior: { onEndAction: 'hide', preloadSeconds: 1.5 } },
    ])));
    await loadSchedule(page, file);
    await waitFor(async () => (await events(page, EDITOR, 'Odd')).length === 1, { what: 'the loaded program' });
    await chooseMenu(page, 'Commit to Server');
    const line = await waitForLog(page, /Commit refused by server: .+$/);
    assert.match(line, /Invalid schedule/);
    assert.equal(await page.getAttribute('#activity-log .log-entry:last-child', 'class'), 'log-entry log-error');
    assert.equal(await editorStatus(page), '1 unsaved change');
    assert.equal((await events(page, EDITOR, 'Odd')).length, 1);
    assert.equal(await trevanik.readText('schedule.json'), before);
  } finally {
    await fs.rm(folder, { recursive: true, force: true });
    await context.close();
  }
});
