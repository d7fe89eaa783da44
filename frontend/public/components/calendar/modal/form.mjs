// Filling the task dialog's form from a calendar event or with a new program's defaults, and
// reading it back into calendar event data.
import { $ } from '../../../shared/utils.mjs';
import { RECURRING_CLASS, ensureHHMMSS } from '../helpers.mjs';
import { weeklyEventInput } from '../schedule-adapter.mjs';
import { DEFAULT_INPUT_KIND, isAllowedKind } from './input-kinds.mjs';
import { formatDuration, parseJsonField, slugify } from './validation.mjs';
import { setColourCleared, isColourCleared, updateUriHint, showRecurringFields } from './ui.mjs';

export const DEFAULT_COLOURS = { text: '#f8fafc', background: '#3b82f6', border: '#ffffff' };
export const NEW_TASK_COLOURS = { text: '#f8fafc', background: '#3b82f6', border: '#22c55e' };
const WEEKDAY_ORDER = [1, 2, 3, 4, 5, 6, 0];

let lastSlug = null;

function two(n) {
  return String(n).padStart(2, '0');
}

// "YYYY-MM-DDTHH:MM:SS" in local time, what a datetime-local field with seconds shows.
export function toLocalInputValue(date) {
  return `${toLocalDate(date)}T${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

function toLocalDate(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// A datetime-local value as a local instant; an invalid Date when empty or malformed.
export function parseLocalInput(value) {
  if (!value) return new Date(NaN);
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(value);
  if (!m) return new Date(NaN);
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
}

function splitNames(text) {
  const out = [];
  for (const name of String(text || '').split(/\s+/)) {
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

function setColour(which, value) {
  $(`task-${which}-color`).value = value;
  setColourCleared(which, false);
}

export function updateDuration() {
  const text = formatDuration(parseLocalInput($('task-start').value), parseLocalInput($('task-end').value));
  if (text !== null) $('task-duration').value = text;
}

export function resetForm() {
  $('task-form').reset();
  $('task-duration').value = '';
  for (const which of ['text', 'bg', 'border']) setColourCleared(which, false);
  lastSlug = null;
  showRecurringFields(false);
}

export function populateForm(event) {
  const props = event.extendedProps || {};
  $('task-title').value = event.title || '';
  $('task-description').value = props.description || '';
  $('task-tags').value = Array.isArray(props.tags) ? props.tags.join(' ') : '';
  $('task-classnames').value = (event.classNames || []).filter((c) => c !== RECURRING_CLASS).join(' ');
  setColour('text', event.textColor || DEFAULT_COLOURS.text);
  setColour('bg', event.backgroundColor || DEFAULT_COLOURS.background);
  setColour('border', event.borderColor || DEFAULT_COLOURS.border);
  $('task-input-name').value = props.inputName || event.title || '';
  $('task-input-kind').value = isAllowedKind(props.inputKind) ? props.inputKind : DEFAULT_INPUT_KIND;
  updateUriHint();
  $('task-uri').value = props.inputUri || '';
  $('task-settings').value = JSON.stringify(props.inputSettings || {}, null, 2);
  const transform = props.transform;
  $('task-transform').value =
    transform && typeof transform === 'object' && Object.keys(transform).length > 0
      ? JSON.stringify(transform, null, 2)
      : '';
  $('task-enabled').checked = props.enabled !== false;
  const automation = props.automation || {};
  $('task-preload').value = automation.preloadSeconds ?? 0;
  $('task-on-end').value = automation.onEndAction || 'hide';

  const recurrence = props.recurrence || {};
  const recurring = Object.keys(recurrence).length > 0;
  $('task-recurring').checked = recurring;
  showRecurringFields(recurring);
  if (recurring) {
    const day = event.start ? toLocalDate(event.start) : toLocalDate(new Date());
    $('task-start').value = `${day}T${ensureHHMMSS(recurrence.startTime || '00:00:00')}`;
    $('task-end').value = `${day}T${ensureHHMMSS(recurrence.endTime || '00:00:00')}`;
    $('task-from').value = recurrence.startRecur || '';
    $('task-until').value = recurrence.endRecur || '';
    const days = Array.isArray(recurrence.daysOfWeek) ? recurrence.daysOfWeek.map(Number) : [];
    for (const box of document.querySelectorAll('#task-weekdays input[type=checkbox]')) {
      box.checked = days.includes(Number(box.value));
    }
  } else {
    $('task-start').value = event.start ? toLocalInputValue(event.start) : '';
    $('task-end').value = event.end ? toLocalInputValue(event.end) : '';
  }
  updateDuration();
}

export function setNewTaskDefaults(start, end) {
  const from = start || new Date();
  const to = end || new Date(from.getTime() + 3600 * 1000);
  $('task-start').value = toLocalInputValue(from);
  $('task-end').value = toLocalInputValue(to);
  updateDuration();
  setColour('text', NEW_TASK_COLOURS.text);
  setColour('bg', NEW_TASK_COLOURS.background);
  setColour('border', NEW_TASK_COLOURS.border);
  $('task-input-kind').value = DEFAULT_INPUT_KIND;
  updateUriHint();
  $('task-enabled').checked = true;
  $('task-preload').value = 0;
  $('task-on-end').value = 'hide';
  $('task-recurring').checked = false;
  showRecurringFields(false);
}

// Input Name follows the title while it is empty or still the title's previous slug.
export function autoGenerateSourceName() {
  const slug = slugify($('task-title').value);
  const name = $('task-input-name');
  if (name.value === '' || name.value === lastSlug) name.value = slug;
  lastSlug = slug;
}

function colourValue(which) {
  return isColourCleared(which) ? '' : $(`task-${which}-color`).value;
}

function timePart(value) {
  const t = (value || '').split('T')[1] || '';
  return ensureHHMMSS(t);
}

// Reads the form: { error } when a JSON field is refused, else { form, data } where form holds
// what the checks look at and data is the calendar event to add.
export function extractFormData() {
  const settings = parseJsonField($('task-settings').value, 'Settings (JSON)');
  if (settings.error) return { error: settings.error };
  const transform = parseJsonField($('task-transform').value, 'Transform (JSON)');
  if (transform.error) return { error: transform.error };

  const recurring = $('task-recurring').checked;
  const preload = $('task-preload').value;
  const title = $('task-title').value;
  const classNames = splitNames($('task-classnames').value);
  const data = {
    title,
    classNames,
    textColor: colourValue('text'),
    backgroundColor: colourValue('bg'),
    borderColor: colourValue('border'),
    extendedProps: {
      description: $('task-description').value,
      tags: splitNames($('task-tags').value),
      enabled: $('task-enabled').checked,
      automation: {
        onEndAction: $('task-on-end').value,
        preloadSeconds: preload === '' ? 0 : Number(preload),
      },
      inputName: $('task-input-name').value,
      inputKind: $('task-input-kind').value,
      inputUri: $('task-uri').value,
      inputSettings: settings.value,
      transform: transform.value,
      recurrence: {},
    },
  };
  const form = {
    title,
    inputKind: data.extendedProps.inputKind,
    uri: data.extendedProps.inputUri,
    inputName: data.extendedProps.inputName,
    recurring,
  };
  if (recurring) {
    const checked = new Set(
      [...document.querySelectorAll('#task-weekdays input[type=checkbox]:checked')].map((b) => Number(b.value)));
    const recurrence = {
      daysOfWeek: WEEKDAY_ORDER.filter((d) => checked.has(d)),
      startTime: timePart($('task-start').value),
      endTime: timePart($('task-end').value),
    };
    if ($('task-from').value) recurrence.startRecur = $('task-from').value;
    if ($('task-until').value) recurrence.endRecur = $('task-until').value;
    if (!classNames.includes(RECURRING_CLASS)) data.classNames = [...classNames, RECURRING_CLASS];
    form.daysOfWeek = recurrence.daysOfWeek;
    // The series as the calendar draws it: the five values also on the event's top level.
    return { form, data: weeklyEventInput(data, recurrence) };
  }
  data.start = parseLocalInput($('task-start').value);
  data.end = parseLocalInput($('task-end').value);
  form.start = data.start;
  form.end = data.end;
  return { form, data };
}
