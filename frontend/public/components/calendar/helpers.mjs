// Small conversions shared by the calendars and the schedule mapping: identifiers, times of day,
// weekday names and the look of weekly programs.

export const DAY_NAMES = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
export const RECURRING_CLASS = 'recurring-event';
const DEFAULT_SERIES_COLOUR = '#3b82f6';
const HOUR_MS = 3600000;

export function genId(prefix = 'evt-') {
  return prefix + Math.random().toString(36).slice(2, 9);
}

// "8:5" -> "08:05:00"; parts beyond the third are dropped, a longer part stays as it is.
export function ensureHHMMSS(text) {
  const parts = String(text ?? '').split(':');
  return [0, 1, 2].map((i) => (parts[i] ?? '0').padStart(2, '0')).join(':');
}

export function daysOfWeekNumsToNames(numbers) {
  if (!Array.isArray(numbers)) return [];
  return numbers.map((n) => DAY_NAMES[n]).filter((name) => typeof name === 'string');
}

export function weekdaysNamesToNums(names) {
  if (!Array.isArray(names)) return [];
  return names
    .map((name) => (typeof name === 'string' ? DAY_NAMES.indexOf(name.toUpperCase()) : -1))
    .filter((n) => n >= 0);
}

// "HH:MM:SS" -> milliseconds; one hour when the value is not text.
export function durationStringToMs(value) {
  if (typeof value !== 'string') return HOUR_MS;
  const [h = 0, m = 0, s = 0] = value.split(':').map(Number);
  return ((h * 60 + m) * 60 + s) * 1000;
}

export function msToDurationString(ms) {
  const total = Math.max(0, Math.round(ms / 1000));
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor(total / 60) % 60)}:${pad(total % 60)}`;
}

// The local time of day of an instant, "HH:MM:SS".
export function localTimeOfDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A weekly program carries a non-empty recurrence among its extended properties.
export function isRecurring(event) {
  const recurrence = event && event.extendedProps && event.extendedProps.recurrence;
  return isPlainObject(recurrence) && Object.keys(recurrence).length > 0;
}

export function applyRecurringEventStyles(event, element) {
  if (!isRecurring(event)) return;
  element.style.border = 'none';
  element.style.borderLeft = `8px solid ${event.borderColor || DEFAULT_SERIES_COLOUR}`;
}
