// The Editor view's calendar: the working copy on an editable week/day grid with the schedule
// menu and zoom buttons, the program on air marked as in the Monitor. Every change goes through
// markDirty; every new working copy rebuilds it.
import { AppState } from '../../shared/app-state.mjs';
import { loadCSS } from '../../shared/utils.mjs';
import { markDirty } from './calendar-events.mjs';
import { calendarLibrary, decorateEvent, sharedCalendarOptions } from './calendar-options.mjs';
import { handleGridAction } from './grid-actions.mjs';
import { durationStringToMs } from './helpers.mjs';
import { createMenu, toggleMenu } from './menu.mjs';
import { openTaskModal } from './modal.mjs';
import { importSchedule } from './schedule-adapter.mjs';
import { updateZoom } from './zoom.mjs';

const RESIZE_DELAY_MS = 100;
const ONE_SECOND_MS = 1000;

export function initEditorCalendar(container, appState = AppState) {
  const library = calendarLibrary();
  if (!library) return undefined;
  loadCSS(new URL('./calendar.css', import.meta.url).href);
  container.replaceChildren();

  let calendar;
  const afterGridChange = (info) => {
    handleGridAction(calendar, info);
    markDirty(calendar, appState);
  };
  calendar = new library.Calendar(container, {
    ...sharedCalendarOptions(),
    headerToolbar: {
      left: 'prev,next today zoomIn,zoomOut',
      center: 'title',
      right: 'timeGridWeek,timeGridDay menu',
    },
    customButtons: {
      zoomIn: { text: '+', click: () => updateZoom(calendar, 'in') },
      zoomOut: { text: '-', click: () => updateZoom(calendar, 'out') },
      menu: { text: '...', click: () => toggleMenu(calendar) },
    },
    editable: true,
    selectable: true,
    eventDidMount: (arg) => {
      decorateEvent(arg);
      arg.el.addEventListener('dblclick', () => openTaskModal(calendar, { event: arg.event }));
    },
    dateClick: (arg) => {
      const slotMs = durationStringToMs(calendar.getOption('slotDuration'));
      openTaskModal(calendar, {
        start: arg.date,
        end: new Date(arg.date.getTime() + slotMs - ONE_SECOND_MS),
      });
    },
    select: (arg) => {
      openTaskModal(calendar, { start: arg.start, end: new Date(arg.end.getTime() - ONE_SECOND_MS) });
    },
    eventDrop: afterGridChange,
    eventResize: afterGridChange,
  });
  try {
    calendar.render();
  } catch (e) {
    console.error('Editor: Error rendering calendar:', e);
  }

  appState.subscribe((path, state) => {
    if (path === 'workingSchedule' && state.workingSchedule) importSchedule(calendar, state.workingSchedule);
  });
  const { workingSchedule, schedule } = appState.getState();
  if (workingSchedule) {
    importSchedule(calendar, workingSchedule);
  } else if (schedule) {
    importSchedule(calendar, schedule);
    appState.setWorkingSchedule(schedule);
  }

  createMenu(calendar);
  document.addEventListener('schedule:confirmLoad', (event) => {
    if (window.confirm('Load schedule from server? This will replace all current unsaved events.')) {
      appState.setSchedule(event.detail.schedule, { force: true });
    }
  });
  document.addEventListener('view:changed', (event) => {
    if (event.detail.view === 'editor') setTimeout(() => calendar.updateSize(), RESIZE_DELAY_MS);
  });
  return calendar;
}
