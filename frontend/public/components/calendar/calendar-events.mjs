// Changes to the editor calendar's events: every change ends in markDirty, which turns the
// calendar into the editor's working copy and marks the editor unsaved.
import { AppState } from '../../shared/app-state.mjs';
import { addEventInput, heldPrograms, removeCalendarEvent, seriesOf } from './event-registry.mjs';
import { isRecurring, localTimeOfDay } from './helpers.mjs';
import { exportSchedule, weeklyEventInput } from './schedule-adapter.mjs';

// One-off programs count once each; a weekly program once per occurrence in the shown dates
// (the calendar itself holds occurrences a little beyond them).
export function heldEventCount(calendar) {
  const { activeStart, activeEnd } = calendar.view;
  const shown = calendar.getEvents().filter((event) => !isRecurring(event)
    || (event.start < activeEnd && (event.end || event.start) > activeStart));
  return shown.length + heldPrograms(calendar).length;
}

export function markDirty(calendar, appState = AppState) {
  const count = heldEventCount(calendar);
  appState.setWorkingSchedule(exportSchedule(calendar));
  appState.setEditorDirty(true, count);
}

// Removes the existing event (when given) and adds the data as a new event, without marking.
export function replaceEvent(calendar, data, existing) {
  if (existing) removeCalendarEvent(existing);
  return addEventInput(calendar, data);
}

export function updateEvent(calendar, data, existing) {
  const added = replaceEvent(calendar, data, existing);
  markDirty(calendar);
  return added;
}

// Asks first; for an occurrence of a weekly program the whole series goes. Answers whether it did.
export function deleteEvent(event, calendar) {
  if (!window.confirm('Are you sure you want to delete this event?')) return false;
  removeCalendarEvent(event);
  markDirty(calendar);
  return true;
}

// The series of a moved occurrence at the occurrence's new times of day; its days of the week and
// its first and last dates stay.
export function prepareRecurringUpdate(event, info) {
  const moved = info.event;
  const series = seriesOf(event) || event;
  const props = series.extendedProps;
  const end = moved.end || new Date(moved.start.getTime() + 3600000);
  const common = {
    id: series.id,
    title: series.title,
    classNames: [...(series.classNames || [])],
    extendedProps: { ...props },
  };
  for (const key of ['textColor', 'backgroundColor', 'borderColor']) {
    if (series[key]) common[key] = series[key];
  }
  return weeklyEventInput(common, {
    ...props.recurrence,
    startTime: localTimeOfDay(moved.start),
    endTime: localTimeOfDay(end),
  });
}
