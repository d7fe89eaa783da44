// The Editor view: the editable calendar, with its schedule menu, filling the view.
import { loadCSS } from '../../shared/utils.mjs';
import { initEditorCalendar } from '../calendar/calendar-editor.mjs';

export function initEditorView(view) {
  loadCSS(new URL('./editor-view.css', import.meta.url).href);
  return { calendar: initEditorCalendar(view.querySelector('#editor-calendar')) };
}
