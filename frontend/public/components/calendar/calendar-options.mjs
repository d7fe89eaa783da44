// The options both calendars share, and the check that the calendar library is there.
import { applyRecurringEventStyles } from './helpers.mjs';

const CLOCK = { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false };

export function calendarLibrary() {
  const library = globalThis.FullCalendar;
  if (!library) {
    console.error('FullCalendar is not loaded! Make sure index.html includes the FullCalendar script.');
  }
  return library;
}

export function sharedCalendarOptions() {
  return {
    initialView: 'timeGridWeek',
    slotDuration: '01:00:00',
    slotLabelInterval: '01:00:00',
    slotLabelFormat: CLOCK,
    eventTimeFormat: CLOCK,
    slotMinTime: '00:00:00',
    slotMaxTime: '24:00:00',
    height: '100%',
    expandRows: true,
    allDaySlot: false,
    nowIndicator: true,
    eventOverlap: false,
    scrollTime: '14:00:00',
    events: [],
    eventClassNames: currentProgramClass,
  };
}

// Both ends count: a program is current from its first to its last moment. Judged when the event
// is drawn, not renewed as time passes.
function currentProgramClass({ event }) {
  const now = Date.now();
  const current = Boolean(event.start && event.end) && event.start.getTime() <= now && now <= event.end.getTime();
  return current ? ['current-program'] : [];
}

// Every drawn event: weekly ones get their series look, and each carries its title and times as
// its tooltip (as text), since narrow day columns shorten long labels.
export function decorateEvent({ event, el, timeText }) {
  applyRecurringEventStyles(event, el);
  el.title = timeText ? `${event.title}\n${timeText}` : event.title;
}
