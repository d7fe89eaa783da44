// Drops and resizes on the editor's grid. A one-off program keeps the time the calendar gave it;
// moving one occurrence of a weekly program moves the times of the whole series, after asking.
import { replaceEvent, prepareRecurringUpdate } from './calendar-events.mjs';
import { isRecurring } from './helpers.mjs';

export function handleGridAction(calendar, info) {
  const event = info.event;
  if (!isRecurring(event)) return;
  if (!window.confirm('This will update all events in this recurring series. Continue?')) {
    info.revert();
    return;
  }
  replaceEvent(calendar, prepareRecurringUpdate(event, info), event);
}
