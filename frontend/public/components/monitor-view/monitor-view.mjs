// The Monitor view: the live preview panel with the activity log below it, and the schedule as
// the server last sent it on a read-only calendar.
import { loadCSS } from '../../shared/utils.mjs';
import { initMonitorCalendar } from '../calendar/calendar-monitor.mjs';
import { cleanupLivePreview, initLivePreview } from '../live-preview/live-preview.mjs';

export function initMonitorView(view) {
  loadCSS(new URL('./monitor-view.css', import.meta.url).href);
  const panel = view.querySelector('#live-preview');
  initLivePreview(panel);
  // Leaving the view ends the player's session; coming back builds an idle player again, so the
  // preview never stays dead until the page is reloaded.
  let playerBuilt = true;
  view.ownerDocument.addEventListener('view:changed', (event) => {
    const shown = event.detail.view === 'monitor';
    if (shown && !playerBuilt) initLivePreview(panel);
    if (!shown && playerBuilt) cleanupLivePreview();
    playerBuilt = shown;
  });
  return { calendar: initMonitorCalendar(view.querySelector('#monitor-calendar')) };
}
