// The Monitor view's calendar: the schedule last received from the server, read-only, with the
// program that covers the present moment marked when it is drawn, measured again whenever the view
// is shown.
import { AppState } from '../../shared/app-state.mjs';
import { loadCSS } from '../../shared/utils.mjs';
import { calendarLibrary, decorateEvent, sharedCalendarOptions } from './calendar-options.mjs';
import { openTaskModal } from './modal.mjs';
import { importSchedule } from './schedule-adapter.mjs';
import { updateZoom } from './zoom.mjs';

export function initMonitorCalendar(container, appState = AppState) {
  const library = calendarLibrary();
  if (!library) return undefined;
  loadCSS(new URL('./calendar.css', import.meta.url).href);
  container.replaceChildren();

  let calendar;
  calendar = new library.Calendar(container, {
    ...sharedCalendarOptions(),
    headerToolbar: {
      left: 'prev,next today zoomIn,zoomOut',
      center: 'title',
      right: 'timeGridWeek,timeGridDay',
    },
    customButtons: {
      zoomIn: { text: '+', click: () => updateZoom(calendar, 'in') },
      zoomOut: { text: '-', click: () => updateZoom(calendar, 'out') },
    },
    editable: false,
    selectable: false,
    eventDidMount: decorateEvent,
    eventClick: (arg) => openTaskModal(calendar, { event: arg.event, readOnly: true }),
  });
  try {
    calendar.render();
  } catch (e) {
    console.error('Monitor: Error rendering calendar:', e);
  }

  appState.subscribe((path, state) => {
    if (path === 'schedule' && state.schedule) importSchedule(calendar, state.schedule);
  });
  const { schedule } = appState.getState();
  if (schedule) importSchedule(calendar, schedule);
  // A schedule that comes while another view is shown is drawn into the hidden calendar, whose
  // day columns then have no width: it measures itself again each time it is shown.
  container.ownerDocument.addEventListener('view:changed', (event) => {
    if (event.detail.view === 'monitor') calendar.updateSize();
  });
  return calendar;
}
