// The mapping between schedule documents and calendar events, on a real FullCalendar calendar
// (its data layer runs in Node without drawing), in the time zones the cases name.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Calendar } from '@fullcalendar/core';
import timeGridPlugin from '@fullcalendar/timegrid';

import {
  daysOfWeekNumsToNames, ensureHHMMSS, genId, weekdaysNamesToNums,
} from '../../frontend/public/components/calendar/helpers.mjs';
import {
  addEventInput, removeCalendarEvent,
} from '../../frontend/public/components/calendar/event-registry.mjs';
import {
  exportSchedule, importSchedule,
} from '../../frontend/public/components/calendar/schedule-adapter.mjs';

function calendarAt(date) {
  return new Calendar({}, { plugins: [timeGridPlugin], initialView: 'timeGridWeek', initialDate: date });
}

function inZone(tz, fn) {
  const before = process.env.TZ;
  process.env.TZ = tz;
  try {
    return fn();
  } finally {
    process.env.TZ = before;
  }
}

function doc(...items) {
  return { version: '1.0', scheduleName: 'Schedule', schedule: items };
}

// A program in the form the browser writes, with fields overridden per case.
function oneOff(id, start, end, extra = {}) {
  return {
    id,
    title: `Program ${id}`,
    enabled: true,
    general: { description: '', tags: [], classNames: [], textColor: '', backgroundColor: '', borderColor: '' },
    source: { name: `source_${id}`, inputKind: 'ffmpeg_source', uri: `/media/${id}.mp4`, inputSettings: {}, transform: {} },
    behavior: { onEndAction: 'hide', preloadSeconds: 0 },
    timing: { start, end, isRecurring: false, recurrence: { daysOfWeek: [], startRecur: '', endRecur: '' } },
    ...extra,
  };
}

function weekly(id, days, startTime, endTime, startRecur = '', endRecur = '') {
  const date = startRecur || '1970-01-01';
  return oneOff(id, null, null, {
    timing: {
      start: `${date}T${startTime}Z`,
      end: `${date}T${endTime}Z`,
      isRecurring: true,
      recurrence: { daysOfWeek: days, startRecur, endRecur },
    },
  });
}

// Local wall-clock start and end of every drawn occurrence of one event id, "YYYY-MM-DD HH:MM".
function drawn(calendar, id) {
  const local = (d) => {
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
  };
  return calendar.getEvents().filter((e) => e.id === id).map((e) => `${local(e.start)} - ${local(e.end)}`);
}

test('document -> calendar -> document is the identity', () => {
  const cases = [
    { name: 'one-off within a day', tz: 'Europe/Berlin', week: '2025-10-28',
      items: [oneOff('a', '2025-10-28T09:00:00.000Z', '2025-10-28T09:59:59.000Z')] },
    { name: 'one-off over midnight', tz: 'America/New_York', week: '2025-06-11',
      items: [oneOff('a', '2025-06-11T03:30:00.000Z', '2025-06-11T05:00:00.000Z')],
      drawn: { a: ['2025-06-10 23:30 - 2025-06-11 01:00'] } },
    { name: 'one-off across the spring change', tz: 'Europe/Berlin', week: '2025-03-30',
      items: [oneOff('a', '2025-03-30T00:30:00.000Z', '2025-03-30T01:30:00.000Z')],
      drawn: { a: ['2025-03-30 01:30 - 2025-03-30 03:30'] } },
    { name: 'one-off across the autumn change', tz: 'Europe/Berlin', week: '2025-10-26',
      items: [oneOff('a', '2025-10-26T00:30:00.000Z', '2025-10-26T01:30:00.000Z')] },
    { name: 'one-off in the hour that repeats', tz: 'Europe/Berlin', week: '2025-10-26',
      items: [oneOff('a', '2025-10-26T01:15:00.000Z', '2025-10-26T01:45:00.000Z'),
        oneOff('b', '2025-10-26T00:45:00.000Z', '2025-10-26T01:15:00.000Z')] },
    { name: 'weekly on two days with a first date', tz: 'Europe/Berlin', week: '2025-01-08',
      items: [weekly('w', ['MON', 'WED'], '08:00:00', '09:00:00', '2025-01-06')],
      drawn: { w: ['2025-01-06 08:00 - 2025-01-06 09:00', '2025-01-08 08:00 - 2025-01-08 09:00'] } },
    { name: 'weekly over midnight runs into the next day', tz: 'Europe/Berlin', week: '2025-01-08',
      items: [weekly('w', ['MON'], '22:00:00', '02:00:00')],
      drawn: { w: ['2025-01-06 22:00 - 2025-01-07 02:00'] } },
    { name: 'weekly on the day of the spring change', tz: 'Europe/Berlin', week: '2025-03-30',
      items: [weekly('w', ['SUN'], '01:30:00', '03:30:00', '2025-03-01', '2025-04-30')] },
    { name: 'weekly with equal clocks lasts a whole day', tz: 'UTC', week: '2025-01-08',
      items: [weekly('w', ['TUE'], '10:00:00', '10:00:00')],
      drawn: { w: ['2025-01-07 10:00 - 2025-01-08 10:00'] } },
    { name: 'weekly outside the shown week, and one without days', tz: 'UTC', week: '2025-01-08',
      items: [weekly('next', ['FRI'], '08:00:00', '09:00:00', '2025-02-03'),
        weekly('ended', ['FRI'], '08:00:00', '09:00:00', '2024-01-01', '2024-02-01'),
        weekly('none', [], '08:00:00', '09:00:00')],
      drawn: { next: [], ended: [], none: [] } },
    { name: 'every carried field survives', tz: 'UTC', week: '2025-01-08',
      items: [oneOff('full', '2025-01-08T10:00:00.000Z', '2025-01-08T11:00:00.000Z', {
        enabled: false,
        general: { description: 'Note', tags: ['intro', 'sponsor'], classNames: ['special'],
          textColor: '#ffffff', backgroundColor: '#123456', borderColor: '#654321' },
        source: { name: 'cam', inputKind: 'vlc_source', uri: 'rtmp://x/live', inputSettings: { loop: true, n: 2 },
          transform: { positionX: 10.5 } },
        behavior: { onEndAction: 'stop', preloadSeconds: 5 },
      }), weekly('w2', ['SUN', 'SAT'], '07:05:09', '08:00:00', '2025-01-04', '2025-12-31')] },
  ];
  for (const c of cases) {
    inZone(c.tz, () => {
      const calendar = calendarAt(c.week);
      const document = doc(...c.items);
      importSchedule(calendar, document);
      assert.deepEqual(exportSchedule(calendar), document, c.name);
      for (const [id, expected] of Object.entries(c.drawn || {})) {
        assert.deepEqual(drawn(calendar, id), expected, `${c.name}: drawn ${id}`);
      }
    });
  }
});

test('import rules', () => {
  const bare = { timing: { start: '2025-01-08T10:00:00Z', end: '2025-01-08T11:00:00Z' } };
  const cases = [
    { name: 'identifier and title default', item: bare,
      check: (e) => { assert.match(e.id, /^evt-[0-9a-z]{1,7}$/); assert.equal(e.title, ''); } },
    { name: 'empty colours are left out', item: { ...bare, general: { textColor: '', backgroundColor: '#111111' } },
      check: (e) => { assert.equal(e.textColor, ''); assert.equal(e.backgroundColor, '#111111'); } },
    { name: 'classes lose empty names and repeats', item: { ...bare, general: { classNames: ['a', '', 'b', 'a'] } },
      check: (e) => assert.deepEqual(e.classNames, ['a', 'b']) },
    { name: 'classes that are not a list give none', item: { ...bare, general: { classNames: 'a b' } },
      check: (e) => assert.deepEqual(e.classNames, []) },
    { name: 'extended properties default', item: { ...bare, title: 'T', general: { tags: 'x' }, source: { transform: [1] } },
      check: (e) => assert.deepEqual({ ...e.extendedProps, timingOrigin: undefined }, {
        description: '', enabled: true, tags: [], automation: { onEndAction: 'hide', preloadSeconds: 0 },
        inputName: 'T', inputKind: 'browser_source', inputUri: '', inputSettings: {}, transform: {}, recurrence: {}, timingOrigin: undefined,
      }) },
    { name: 'day names ignore case and drop unknown names',
      item: { timing: { isRecurring: true, start: '1970-01-01T08:00:00Z', end: '1970-01-01T09:00:00Z',
        recurrence: { daysOfWeek: ['mon', 'xyz'] } } },
      check: (e) => { assert.deepEqual(e.extendedProps.recurrence.daysOfWeek, [1]); assert.ok(e.classNames.includes('recurring-event')); } },
    { name: 'a recurrence without "isRecurring" is ignored',
      item: { timing: { ...bare.timing, isRecurring: false, recurrence: { daysOfWeek: ['MON'] } } },
      check: (e) => { assert.deepEqual(e.extendedProps.recurrence, {}); assert.equal(e.start.toISOString(), '2025-01-08T10:00:00.000Z'); } },
    { name: 'weekly times keep their clock digits whatever zone mark follows them',
      item: { timing: { isRecurring: true, start: '2026-01-05T07:00:00+01:00', end: '2026-01-05T09:30:00.5-05:00',
        recurrence: { daysOfWeek: ['WED'] } } },
      check: (e) => assert.deepEqual(e.extendedProps.recurrence,
        { daysOfWeek: [3], startTime: '07:00:00', endTime: '09:30:00.5', startRecur: '', endRecur: '' }) },
  ];
  inZone('UTC', () => {
    for (const c of cases) {
      const calendar = calendarAt('2025-01-08');
      importSchedule(calendar, doc(c.item));
      const events = calendar.getEvents();
      assert.equal(events.length, 1, c.name);
      c.check(events[0]);
    }
  });
});

test('import replaces everything only for a document with a schedule list', () => {
  inZone('UTC', () => {
    const calendar = calendarAt('2025-01-08');
    importSchedule(calendar, doc(oneOff('a', '2025-01-08T10:00:00.000Z', '2025-01-08T11:00:00.000Z')));
    for (const notADocument of [null, {}, { schedule: 'x' }, { schedule: { a: 1 } }]) {
      importSchedule(calendar, notADocument);
      assert.deepEqual(calendar.getEvents().map((e) => e.id), ['a']);
    }
    importSchedule(calendar, doc(weekly('w', ['WED'], '08:00:00', '09:00:00')));
    assert.deepEqual(calendar.getEvents().map((e) => e.id), ['w']);
    assert.deepEqual(exportSchedule(calendar).schedule.map((i) => i.id), ['w']);
  });
});

test('export rules', () => {
  const cases = [
    { name: 'a local one-off in a zone one hour east of UTC', tz: 'Etc/GMT-1',
      input: { id: 'a', start: '2025-10-28T10:00:00', end: '2025-10-28T10:59:59', extendedProps: { recurrence: {} } },
      timing: { start: '2025-10-28T09:00:00.000Z', end: '2025-10-28T09:59:59.000Z', isRecurring: false,
        recurrence: { daysOfWeek: [], startRecur: '', endRecur: '' } } },
    { name: 'a one-off without an end', tz: 'UTC',
      input: { id: 'a', start: '2025-01-08T10:00:00Z', extendedProps: { recurrence: {} } },
      timing: { start: '2025-01-08T10:00:00.000Z', end: null, isRecurring: false,
        recurrence: { daysOfWeek: [], startRecur: '', endRecur: '' } } },
    { name: 'weekly with a first date', tz: 'Europe/Berlin',
      input: { id: 'w', extendedProps: { recurrence: { daysOfWeek: [1, 3], startTime: '08:00:00', endTime: '9:0', startRecur: '2025-01-06' } } },
      timing: { start: '2025-01-06T08:00:00Z', end: '2025-01-06T09:00:00Z', isRecurring: true,
        recurrence: { daysOfWeek: ['MON', 'WED'], startRecur: '2025-01-06', endRecur: '' } } },
    { name: 'weekly without a first date', tz: 'Europe/Berlin',
      input: { id: 'w', extendedProps: { recurrence: { daysOfWeek: [1, 3, 9], startTime: '08:00:00', endTime: '09:00:00' } } },
      timing: { start: '1970-01-01T08:00:00Z', end: '1970-01-01T09:00:00Z', isRecurring: true,
        recurrence: { daysOfWeek: ['MON', 'WED'], startRecur: '', endRecur: '' } } },
  ];
  for (const c of cases) {
    inZone(c.tz, () => {
      const calendar = calendarAt('2025-01-08');
      addEventInput(calendar, c.input);
      const [item] = exportSchedule(calendar).schedule;
      assert.deepEqual(item.timing, c.timing, c.name);
    });
  }

  inZone('UTC', () => {
    const calendar = calendarAt('2025-01-08');
    addEventInput(calendar, { title: 'Bare', start: '2025-01-08T10:00:00Z', classNames: ['x', 'recurring-event'],
      extendedProps: { automation: { preloadSeconds: 'many' }, transform: 'no', inputSettings: { a: 1 } } });
    const first = exportSchedule(calendar).schedule[0];
    assert.match(first.id, /^evt-[0-9a-z]{1,7}$/);
    assert.notEqual(exportSchedule(calendar).schedule[0].id, first.id, 'a new identifier on every export');
    assert.deepEqual({ ...first, id: 'x', timing: undefined }, {
      id: 'x', title: 'Bare', enabled: true,
      general: { description: '', tags: [], classNames: ['x'], textColor: '', backgroundColor: '', borderColor: '' },
      source: { name: 'Bare', inputKind: 'browser_source', uri: '', inputSettings: { a: 1 }, transform: {} },
      behavior: { onEndAction: 'hide', preloadSeconds: 0 },
      timing: undefined,
    });
  });
});

test('export lists drawn one-offs, then programs the calendar could not place, then weekly series', () => {
  inZone('UTC', () => {
    const calendar = calendarAt('2025-01-08');
    importSchedule(calendar, doc(
      weekly('w1', ['MON'], '08:00:00', '09:00:00'),
      oneOff('a', '2025-01-08T10:00:00.000Z', '2025-01-08T11:00:00.000Z'),
      oneOff('nostart', null, '2025-01-08T11:00:00.000Z'),
      weekly('w2', ['TUE'], '08:00:00', '09:00:00'),
      oneOff('b', '2025-03-01T10:00:00.000Z', '2025-03-01T11:00:00.000Z'),
    ));
    assert.deepEqual(exportSchedule(calendar).schedule.map((i) => i.id), ['a', 'b', 'nostart', 'w1', 'w2']);
    assert.deepEqual(exportSchedule(calendar).schedule[2].timing.start, null);

    // Removing one occurrence removes its whole series, also from the export.
    removeCalendarEvent(calendar.getEvents().find((e) => e.id === 'w1'));
    assert.deepEqual(exportSchedule(calendar).schedule.map((i) => i.id), ['a', 'b', 'nostart', 'w2']);
    assert.deepEqual(exportSchedule(calendar, { scheduleName: 'Other', version: '2.0' }).scheduleName, 'Other');
  });
});

test('helpers: times of day, weekday names and identifiers', () => {
  for (const [input, expected] of [['8:5', '08:05:00'], ['08:00:00', '08:00:00'], ['', '00:00:00'],
    ['123:4:5:6', '123:04:05'], [undefined, '00:00:00']]) {
    assert.equal(ensureHHMMSS(input), expected, String(input));
  }
  assert.deepEqual(daysOfWeekNumsToNames([0, 6, 7, -1, 3]), ['SUN', 'SAT', 'WED']);
  assert.deepEqual(weekdaysNamesToNums(['Sat', 'sun', 5, 'FRIDAY']), [6, 0]);
  assert.match(genId('x-'), /^x-[0-9a-z]{1,7}$/);
});

test('a moved or resized one-off takes its new times from the calendar', () => {
  inZone('Europe/Berlin', () => {
    const calendar = calendarAt('2025-10-26');
    importSchedule(calendar, doc(
      oneOff('plain', '2025-10-27T09:00:00.000Z', '2025-10-27T10:00:00.000Z'),
      oneOff('resized', '2025-10-27T12:00:00.000Z', '2025-10-27T13:00:00.000Z'),
      // 02:45 summer time to 02:15 winter time: the calendar shows no end of its own.
      oneOff('noEnd', '2025-10-26T00:45:00.000Z', '2025-10-26T01:15:00.000Z'),
    ));
    const byId = (id) => calendar.getEvents().find((e) => e.id === id);
    byId('plain').moveDates({ hours: 2 });
    byId('resized').setEnd(new Date('2025-10-27T13:30:00.000Z'));
    byId('noEnd').moveDates({ days: 1 });
    const times = Object.fromEntries(exportSchedule(calendar).schedule.map((i) => [i.id, [i.timing.start, i.timing.end]]));
    assert.deepEqual(times, {
      plain: ['2025-10-27T11:00:00.000Z', '2025-10-27T12:00:00.000Z'],
      resized: ['2025-10-27T12:00:00.000Z', '2025-10-27T13:30:00.000Z'],
      noEnd: ['2025-10-27T01:45:00.000Z', '2025-10-27T02:15:00.000Z'],
    });
  });
});
