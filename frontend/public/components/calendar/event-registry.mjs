// What a calendar holds beyond the occurrences it draws. The calendar materialises a weekly
// program only inside the dates it displays, and it refuses a one-off program it cannot place (no
// valid start), so both are kept here beside it: the export reads weekly programs and refused
// programs from this list, never from the drawn occurrences. Every change of a calendar's events
// goes through these functions so that the list and the calendar stay in step.
import { isRecurring } from './helpers.mjs';

const registries = new WeakMap();  // calendar -> { series: Map(groupId -> input), held: [input] }
const owners = new Map();          // groupId -> the series map that holds it
let nextSeries = 1;

function registryOf(calendar) {
  let registry = registries.get(calendar);
  if (!registry) {
    registry = { series: new Map(), held: [] };
    registries.set(calendar, registry);
  }
  return registry;
}

function forgetAll(registry) {
  for (const groupId of registry.series.keys()) owners.delete(groupId);
  registry.series.clear();
  registry.held = [];
}

// A weekly input gets a group identifier of its own, by which its occurrences find their
// series again.
function registerSeries(registry, input) {
  const groupId = `series-${nextSeries++}`;
  const series = { ...input, groupId };
  registry.series.set(groupId, series);
  owners.set(groupId, registry.series);
  return series;
}

export function addEventInput(calendar, input) {
  const registry = registryOf(calendar);
  if (isRecurring(input)) return calendar.addEvent(registerSeries(registry, input));
  const added = calendar.addEvent(input);
  if (!added) registry.held.push(input);
  return added;
}

// Removes an event; for an occurrence of a weekly program the whole series goes.
export function removeCalendarEvent(event) {
  const series = event.groupId ? owners.get(event.groupId) : undefined;
  if (series) {
    series.delete(event.groupId);
    owners.delete(event.groupId);
  }
  event.remove();
}

export function removeAllCalendarEvents(calendar) {
  forgetAll(registryOf(calendar));
  calendar.removeAllEventSources();
  calendar.removeAllEvents();
}

// Replaces every event at once: one source the calendar parses in one pass (adding events one by
// one costs time that grows with the square of their number) and one redraw. The extended
// properties object that the calendar keeps of each input tells which one-offs it refused.
export function replaceAllEvents(calendar, inputs) {
  calendar.batchRendering(() => {
    removeAllCalendarEvents(calendar);
    const registry = registryOf(calendar);
    const prepared = inputs.map((input) => (isRecurring(input) ? registerSeries(registry, input) : input));
    calendar.addEventSource(prepared);
    const placed = new Set(calendar.getEvents().map((event) => event.extendedProps.timingOrigin));
    registry.held = inputs.filter((input) => !isRecurring(input)
      && !placed.has(input.extendedProps && input.extendedProps.timingOrigin));
  });
}

// The definitions of the weekly programs, in the order they were added.
export function weeklySeries(calendar) {
  return [...registryOf(calendar).series.values()];
}

// The series definition an occurrence belongs to, or undefined.
export function seriesOf(event) {
  const series = event.groupId ? owners.get(event.groupId) : undefined;
  return series ? series.get(event.groupId) : undefined;
}

// One-off programs the calendar refused to place, in the order they came.
export function heldPrograms(calendar) {
  return [...registryOf(calendar).held];
}
