// Schedule documents for tests, in the form the console writes them.
//
// program({ id, title, start, end, name, inputKind = 'color_source_v3', uri = '', inputSettings = {},
//           enabled = true, ... }) -> item
//   A one-off program; start and end are Dates (or texts). name is the OBS source name (default:
//   the id). Further fields (general, behavior) override the defaults.
// weeklyProgram({ id, title, days, startTime, endTime, startRecur = '', endRecur = '', ... }) -> item
//   A weekly program: days as names ("MON"), times of day "HH:MM:SS" in local wall-clock time.
// scheduleDocument(items) -> { version: '1.0', scheduleName: 'Schedule', schedule: items }
// localDate(date) -> "YYYY-MM-DD" of a Date in the local zone
// atLocal(date, hours, minutes = 0, seconds = 0) -> a Date on date's local day at that clock time

export function localDate(date) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}

export function atLocal(date, hours, minutes = 0, seconds = 0) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate(), hours, minutes, seconds);
}

function text(time) {
  return time instanceof Date ? time.toISOString() : time;
}

function base({ id, title, name, inputKind = 'color_source_v3', uri = '', inputSettings = {}, enabled = true, ...rest }) {
  return {
    id,
    title: title ?? id,
    enabled,
    general: { description: '', tags: [], classNames: [], textColor: '', backgroundColor: '', borderColor: '' },
    source: { name: name ?? id, inputKind, uri, inputSettings, transform: {} },
    behavior: { onEndAction: 'hide', preloadSeconds: 0 },
    ...rest,
  };
}

export function program({ start, end, ...fields }) {
  return {
    ...base(fields),
    timing: {
      start: text(start), end: text(end), isRecurring: false,
      recurrence: { daysOfWeek: [], startRecur: '', endRecur: '' },
    },
  };
}

export function weeklyProgram({ days, startTime, endTime, startRecur = '', endRecur = '', ...fields }) {
  const date = startRecur || '1970-01-01';
  return {
    ...base(fields),
    timing: {
      start: `${date}T${startTime}Z`, end: `${date}T${endTime}Z`, isRecurring: true,
      recurrence: { daysOfWeek: days, startRecur, endRecur },
    },
  };
}

export function scheduleDocument(items) {
  return { version: '1.0', scheduleName: 'Schedule', schedule: items };
}
