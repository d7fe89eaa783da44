// The Monitor view: the live preview panel with the activity log below it, and the schedule as
// the server last sent it on a read-only calendar.
import { loadCSS } from '../../shared/utils.mjs';
import { initMonitorCalendar } from '../calendar/calendar-monitor.mjs';

export function initMonitorView(view) {
  loadCSS(new URL('./monitor-view.css', import.meta.url).href);
  // The live preview player takes over #live-preview; until then the panel stays black.
  return { calendar: initMonitorCalendar(view.querySelector('#monitor-calendar')) };
}
