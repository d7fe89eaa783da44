// Checks of the task dialog and their messages: pure functions over the values read from the
// form, so they are tested without a page.
import { isAllowedKind, uriHint } from './input-kinds.mjs';

// The text of a JSON field as an object: empty or "{}" gives {}. Anything but an object (a
// list, a number, a text) is refused, since the schedule only loads objects there.
// Returns { value } or { error }.
export function parseJsonField(text, label) {
  const trimmed = (text || '').trim();
  if (trimmed === '' || trimmed === '{}') return { value: {} };
  let value;
  try {
    value = JSON.parse(trimmed);
  } catch (e) {
    return { error: `${label} contains invalid JSON.\n\n${e.message}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return { error: `${label} must be a valid JSON object.` };
  }
  return { value };
}

function blank(text) {
  return typeof text !== 'string' || text.trim() === '';
}

function validDate(value) {
  return value instanceof Date && !Number.isNaN(value.getTime());
}

// The first failed check's message, or null. form: { title, inputKind, uri, inputName,
// recurring, start, end (Dates for a one-off program), daysOfWeek }.
export function validateForm(form) {
  if (blank(form.title)) return 'Title is required.';
  if (!isAllowedKind(form.inputKind)) return 'Input Kind is invalid.';
  if (blank(form.uri)) {
    return `URI is required for input kind "${form.inputKind}".\n\n${uriHint(form.inputKind)}`;
  }
  if (blank(form.inputName)) return 'Input Name is required.';
  if (!form.recurring) {
    if (!validDate(form.start) || !validDate(form.end)) return 'Invalid date format.';
    if (form.start.getTime() >= form.end.getTime()) return 'Start time must be before End time.';
  } else if (!form.daysOfWeek || form.daysOfWeek.length === 0) {
    return 'Please select at least one day for recurring events.';
  }
  return null;
}

// "Duration": End minus Start as HH:MM:SS (hours not limited to 24), "Invalid" when End lies
// before Start, null while either is missing.
export function formatDuration(start, end) {
  if (!validDate(start) || !validDate(end)) return null;
  const ms = end.getTime() - start.getTime();
  if (ms < 0) return 'Invalid';
  const total = Math.floor(ms / 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

// The Input Name that follows a title: lower case, trimmed, blanks to "_", anything but
// A-Z a-z 0-9 _ - removed.
export function slugify(title) {
  return String(title || '')
    .toLowerCase()
    .trim()
    .replace(/\s+/g, '_')
    .replace(/[^A-Za-z0-9_-]+/g, '');
}
