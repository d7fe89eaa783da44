// The two conversions between schedule documents (version "1.0") and calendar events:
// importSchedule (document -> calendar) and exportSchedule (calendar -> document), with the
// per-program mappings they use.
import {
  RECURRING_CLASS, daysOfWeekNumsToNames, durationStringToMs, ensureHHMMSS, genId, isPlainObject,
  isRecurring, msToDurationString, weekdaysNamesToNums,
} from './helpers.mjs';
import { heldPrograms, replaceAllEvents, weeklySeries } from './event-registry.mjs';

const DAY_MS = 24 * 3600000;
const EPOCH_DATE = '1970-01-01';

function text(value) {
  return typeof value === 'string' ? value : '';
}

function objectOr(value, fallback) {
  return isPlainObject(value) ? value : fallback;
}

// The clock digits of a document time "YYYY-MM-DDTHH:MM:SS[.f](Z|+HH:MM)": a weekly program's
// times are local wall-clock times whatever zone mark the file wrote after them.
function clockOf(time) {
  const afterT = text(time).split('T')[1] ?? '';
  return ensureHHMMSS(afterT.replace(/(Z|[+-]\d\d:?\d\d)$/i, ''));
}

// The top-level times of a weekly event as the calendar draws them: an end clock at or before the
// start clock ends on the next day, as the scheduler runs it.
export function drawnWeeklyTimes(startTime, endTime) {
  const start = durationStringToMs(startTime);
  let end = durationStringToMs(endTime);
  if (!Number.isFinite(start) || !Number.isFinite(end)) return { startTime, endTime };
  if (end <= start) end += DAY_MS;
  return { startTime: msToDurationString(start), endTime: msToDurationString(end) };
}

// A weekly event input from its common fields and its recurrence.
export function weeklyEventInput(common, recurrence) {
  const input = {
    ...common,
    extendedProps: { ...common.extendedProps, recurrence },
    daysOfWeek: recurrence.daysOfWeek,
    ...drawnWeeklyTimes(recurrence.startTime, recurrence.endTime),
  };
  if (recurrence.startRecur) input.startRecur = recurrence.startRecur;
  if (recurrence.endRecur) input.endRecur = recurrence.endRecur;
  return input;
}

// One document item -> one calendar event input.
export function itemToEventInput(item) {
  const general = objectOr(item.general, {});
  const source = objectOr(item.source, {});
  const behavior = objectOr(item.behavior, {});
  const timing = objectOr(item.timing, {});
  const recurring = timing.isRecurring === true;
  const title = text(item.title);

  const classNames = [];
  for (const name of Array.isArray(general.classNames) ? general.classNames : []) {
    if (typeof name === 'string' && name && !classNames.includes(name)) classNames.push(name);
  }
  if (recurring && !classNames.includes(RECURRING_CLASS)) classNames.push(RECURRING_CLASS);

  const common = {
    id: text(item.id) || genId(),
    title,
    classNames,
    extendedProps: {
      description: text(general.description),
      enabled: typeof item.enabled === 'boolean' ? item.enabled : true,
      tags: Array.isArray(general.tags) ? general.tags : [],
      automation: {
        onEndAction: behavior.onEndAction ?? 'hide',
        preloadSeconds: behavior.preloadSeconds ?? 0,
      },
      inputName: text(source.name) || title,
      inputKind: text(source.inputKind) || 'browser_source',
      inputUri: text(source.uri),
      inputSettings: source.inputSettings ?? {},
      transform: objectOr(source.transform, {}),
    },
  };
  for (const key of ['textColor', 'backgroundColor', 'borderColor']) {
    if (text(general[key])) common[key] = general[key];
  }

  if (recurring) {
    const recurrence = objectOr(timing.recurrence, {});
    return weeklyEventInput(common, {
      daysOfWeek: weekdaysNamesToNums(recurrence.daysOfWeek),
      startTime: clockOf(timing.start),
      endTime: clockOf(timing.end),
      startRecur: text(recurrence.startRecur),
      endRecur: text(recurrence.endRecur),
    });
  }
  const timingOrigin = { start: timing.start ?? null, end: timing.end ?? null };
  const input = { ...common, extendedProps: { ...common.extendedProps, recurrence: {}, timingOrigin } };
  if (timing.start != null) input.start = timing.start;
  if (timing.end != null) input.end = timing.end;
  return input;
}

function instantText(value) {
  if (value instanceof Date) return value.toISOString();
  if (typeof value !== 'string' || !value) return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? value : date.toISOString();
}

function millis(date) {
  return date instanceof Date ? date.getTime() : null;
}

// The calendar keeps times as local wall-clock readings, so an instant in the hour that repeats
// when clocks go back comes back as the other instant with the same reading, and an end that reads
// earlier than its start is dropped. The document's own times are therefore kept beside each
// imported one-off, with what the calendar drew from them, and are written back for as long as
// the operator has not moved or resized the program.
function recordDrawnTimes(calendar) {
  for (const event of calendar.getEvents()) {
    const origin = event.extendedProps.timingOrigin;
    if (origin && !('drawnStart' in origin)) {
      origin.drawnStart = millis(event.start);
      origin.drawnEnd = millis(event.end);
    }
  }
}

function oneOffTimes(event) {
  const origin = event.extendedProps && event.extendedProps.timingOrigin;
  if (!origin || !('drawnStart' in origin)) {
    return { start: instantText(event.start ?? origin?.start), end: instantText(event.end ?? origin?.end) };
  }
  const moved = millis(event.start) !== origin.drawnStart;
  const resized = millis(event.end) !== origin.drawnEnd;
  if (!moved && !resized) return { start: instantText(origin.start), end: instantText(origin.end) };
  if (event.end || !moved) return { start: instantText(event.start), end: instantText(event.end) };
  // Moved while the calendar showed no end of its own: the program keeps its length.
  const length = new Date(origin.end).getTime() - new Date(origin.start).getTime();
  const end = Number.isFinite(length) ? new Date(event.start.getTime() + length) : null;
  return { start: instantText(event.start), end: instantText(end) };
}

// One calendar event (drawn, or an input kept beside the calendar) -> one document item.
export function eventToItem(event) {
  const props = event.extendedProps || {};
  const automation = objectOr(props.automation, {});
  const preload = Number(automation.preloadSeconds);
  const title = text(event.title);
  const item = {
    id: event.id || genId(),
    title,
    enabled: typeof props.enabled === 'boolean' ? props.enabled : true,
    general: {
      description: props.description == null ? '' : String(props.description),
      tags: Array.isArray(props.tags) ? props.tags : [],
      classNames: (event.classNames || []).filter((name) => name !== RECURRING_CLASS),
      textColor: event.textColor || '',
      backgroundColor: event.backgroundColor || '',
      borderColor: event.borderColor || '',
    },
    source: {
      name: text(props.inputName) || title,
      inputKind: text(props.inputKind) || 'browser_source',
      uri: props.inputUri == null ? '' : String(props.inputUri),
      inputSettings: props.inputSettings ?? {},
      transform: objectOr(props.transform, {}),
    },
    behavior: {
      onEndAction: automation.onEndAction || 'hide',
      preloadSeconds: Number.isFinite(preload) ? preload : 0,
    },
  };
  if (isRecurring(event)) {
    const r = props.recurrence;
    const date = text(r.startRecur) || EPOCH_DATE;
    item.timing = {
      start: `${date}T${ensureHHMMSS(r.startTime)}Z`,
      end: `${date}T${ensureHHMMSS(r.endTime)}Z`,
      isRecurring: true,
      recurrence: {
        daysOfWeek: daysOfWeekNumsToNames(r.daysOfWeek),
        startRecur: text(r.startRecur),
        endRecur: text(r.endRecur),
      },
    };
  } else {
    item.timing = {
      ...oneOffTimes(event),
      isRecurring: false,
      recurrence: { daysOfWeek: [], startRecur: '', endRecur: '' },
    };
  }
  return item;
}

export function exportSchedule(calendar, { scheduleName = 'Schedule', version = '1.0' } = {}) {
  const drawnOneOffs = calendar.getEvents().filter((event) => !isRecurring(event));
  const events = [...drawnOneOffs, ...heldPrograms(calendar), ...weeklySeries(calendar)];
  return { version, scheduleName, schedule: events.map(eventToItem) };
}

export function importSchedule(calendar, document) {
  if (!document || !Array.isArray(document.schedule)) return;
  const inputs = document.schedule.filter(isPlainObject).map(itemToEventInput);
  replaceAllEvents(calendar, inputs);
  recordDrawnTimes(calendar);
}
