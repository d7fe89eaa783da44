// Zooming a calendar's time grid in and out through fixed slot lengths, keeping the time at the
// middle of the visible grid in view.
import { durationStringToMs, msToDurationString } from './helpers.mjs';

export const ZOOM_LEVELS = ['01:00:00', '00:30:00', '00:15:00', '00:05:00', '00:01:00', '00:00:30'];
const DEFAULT_ROW_PX = 30;
const REDRAW_DELAY_MS = 50;
const DAY_MS = 24 * 3600000;

function timeGridScroller(calendar) {
  const body = calendar.el.querySelector('.fc-timegrid-body');
  return body ? body.closest('.fc-scroller') : null;
}

function rowHeight(calendar) {
  const row = calendar.el.querySelector('.fc-timegrid-slot-lane');
  return row && row.offsetHeight > 0 ? row.offsetHeight : DEFAULT_ROW_PX;
}

export function updateZoom(calendar, direction) {
  const slot = calendar.getOption('slotDuration');
  const level = ZOOM_LEVELS.indexOf(typeof slot === 'string' ? slot : '');
  if (level < 0) return;
  const next = direction === 'in' ? level + 1 : level - 1;
  if (next < 0 || next >= ZOOM_LEVELS.length) return;

  const scroller = timeGridScroller(calendar);
  const slotMs = durationStringToMs(slot);
  let centreMs = 0;
  if (scroller) {
    const minMs = durationStringToMs(calendar.getOption('slotMinTime'));
    const pixels = scroller.scrollTop + scroller.clientHeight / 2;
    centreMs = (minMs + pixels * (slotMs / rowHeight(calendar))) % DAY_MS;
  }

  calendar.setOption('slotDuration', ZOOM_LEVELS[next]);
  calendar.setOption('slotLabelInterval', ZOOM_LEVELS[next]);

  setTimeout(() => {
    const visibleHeight = scroller ? timeGridScroller(calendar)?.clientHeight ?? 0 : 0;
    const visibleMs = (visibleHeight / rowHeight(calendar)) * durationStringToMs(ZOOM_LEVELS[next]);
    calendar.scrollToTime(msToDurationString(Math.max(0, centreMs - visibleMs / 2)));
  }, REDRAW_DELAY_MS);
}
