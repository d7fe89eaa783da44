// Reading the console page's header from a playwright page.
//
// LIGHT_COLOURS      { green, orange, red } as the browser reports computed colours
// light(page, name) -> Promise<{ colour, tooltip }>
//   name "server", "obs" or "preview"; colour is "green", "orange", "red" or the raw computed
//   colour when it is none of them; tooltip is the light's title text.
// waitForLight(page, name, colour, tooltip, { timeoutMs = 10000 })
//   Waits until the light shows that colour and tooltip.
// logLines(page) -> Promise<[text]>   the activity log's entries, oldest first
// openConsole(browser, url, { programs, ...options of openPage }) -> { context, page, errors }
//   The console in a fresh page, once its schedule has arrived ("Schedule loaded" in the log).
//   programs: the ids the schedule must hold (any order). trevanik reads its file again some time
//   after it is written, and a page gets the schedule when it connects: a page that came too
//   early is closed and the console opened again.
import { openPage } from './chromium.mjs';
import { waitFor } from './wait.mjs';

export const LIGHT_COLOURS = {
  green: 'rgb(16, 185, 129)',
  orange: 'rgb(245, 158, 11)',
  red: 'rgb(239, 68, 68)',
};

export async function light(page, name) {
  const { raw, tooltip } = await page.evaluate((id) => {
    const element = document.getElementById(id);
    return { raw: getComputedStyle(element).backgroundColor, tooltip: element.title };
  }, `${name}-light`);
  const colour = Object.keys(LIGHT_COLOURS).find((k) => LIGHT_COLOURS[k] === raw) || raw;
  return { colour, tooltip };
}

// The deadline only bounds how long a failure takes to show: on a busy two-core machine a light
// that follows a WebRTC connection took more than ten seconds to turn.
export async function waitForLight(page, name, colour, tooltip, { timeoutMs = 30000 } = {}) {
  let last;
  try {
    await waitFor(async () => {
      last = await light(page, name);
      return last.colour === colour && last.tooltip === tooltip;
    }, { timeoutMs, intervalMs: 100, what: `the ${name} light to be ${colour} "${tooltip}"` });
  } catch (e) {
    throw new Error(`${e.message}; it is ${last && last.colour} "${last && last.tooltip}"`);
  }
}

export function logLines(page) {
  return page.$$eval('#activity-log > *', (entries) => entries.map((e) => e.textContent));
}

export function openConsole(browser, url, { programs, ...options } = {}) {
  const wanted = programs && JSON.stringify([...programs].sort());
  let got;
  return waitFor(async () => {
    const opened = await openPage(browser, url, options);
    await waitForLog(opened.page, /Schedule loaded \(\d+ events\)$/);
    got = await opened.page.evaluate(async () => {
      const { AppState } = await import('/shared/app-state.mjs');
      return (AppState.getState().schedule?.schedule ?? []).map((item) => item.id);
    });
    if (!wanted || JSON.stringify([...got].sort()) === wanted) return opened;
    await opened.context.close();
    return null;
  }, { timeoutMs: 20000, intervalMs: 200, what: `a console whose schedule holds ${wanted}` }).catch((e) => {
    throw new Error(`${e.message}; the last page got ${JSON.stringify(got)}`);
  });
}

// The calendars and the editor.
//
// MONITOR, EDITOR     selectors of the two calendars
// showView(page, 'monitor' | 'editor')   picks the view in the header's drop-down and waits until
//                                        the editor has measured itself again
// editorStatus(page) -> Promise<text>    the editor status text
// waitForLog(page, pattern, { timeoutMs })
//   Waits for an activity-log entry that ends with pattern (text) or matches it (RegExp).
// events(page, calendar, title) -> Promise<[{ date, time, text }]>
//   The drawn events with that title: their day column's date, the time text and all text.
// dragEvent(page, calendar, title, { date, time })
//   Drags the first drawn event with that title (grabbed just below its top edge) so that its
//   start lands in the slot of that date and time ("HH:MM:SS").
// resizeEvent(page, calendar, title, rows)
//   Drags the first such event's end edge by rows slots (negative: shorter).
// chooseMenu(page, label)             opens the editor's "..." menu and picks the item
// acceptDialogs(page) -> texts        accepts every confirm/alert from now on; returns the list
//                                     their messages are collected in
export const MONITOR = '#monitor-calendar';
export const EDITOR = '#editor-calendar';

export async function showView(page, view) {
  await page.selectOption('#view-select', view);
  await afterPageTimers(page, 150);  // the editor re-measures itself 100 ms after showing
}

// afterPageTimers(page, ms)
//   Resolves once a timer that the page sets now for ms has fired: every timer the page had set
//   for sooner has fired before it, however slowly the machine gets to either. (On a page whose
//   clock stands still it would wait for ever.)
export function afterPageTimers(page, ms) {
  return page.evaluate((delay) => new Promise((resolve) => { setTimeout(resolve, delay); }), ms);
}

export function editorStatus(page) {
  return page.textContent('#editor-status .status-text');
}

export async function waitForLog(page, pattern, { timeoutMs = 10000 } = {}) {
  const test = typeof pattern === 'string' ? (l) => l.endsWith(pattern) : (l) => pattern.test(l);
  let lines = [];
  try {
    return await waitFor(async () => {
      lines = await logLines(page);
      return lines.find(test);
    }, { timeoutMs, intervalMs: 100, what: `the log line ${pattern}` });
  } catch (e) {
    throw new Error(`${e.message}; the log holds:\n${lines.join('\n')}`);
  }
}

export function events(page, calendar, title) {
  return page.$$eval(`${calendar} .fc-timegrid-event`, (all, wanted) => all
    .filter((e) => e.querySelector('.fc-event-title')?.textContent === wanted)
    .map((e) => ({
      date: e.closest('td.fc-timegrid-col')?.dataset.date,
      time: e.querySelector('.fc-event-time')?.textContent,
      text: e.textContent,
    })), title);
}

function eventLocator(page, calendar, title) {
  return page.locator(`${calendar} .fc-timegrid-event`)
    .filter({ has: page.locator('.fc-event-title', { hasText: title }) }).first();
}

async function slotPoint(page, calendar, date, time) {
  const column = await page.locator(`${calendar} td.fc-timegrid-col[data-date="${date}"]`).boundingBox();
  const row = await page.locator(`${calendar} td.fc-timegrid-slot-lane[data-time="${time}"]`).boundingBox();
  return { x: column.x + column.width / 2, y: row.y + 5 };
}

async function dragBy(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x, from.y + 8, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 12 });
  await page.mouse.up();
}

// Whether the element lies wholly inside the calendar's scrolling time grid.
function insideGrid(locator) {
  return locator.evaluate((el) => {
    const grid = el.closest('.fc-scroller');
    const a = el.getBoundingClientRect();
    const b = grid.getBoundingClientRect();
    return a.top >= b.top && a.top + 10 <= b.bottom;
  });
}

export async function dragEvent(page, calendar, title, { date, time }) {
  const event = eventLocator(page, calendar, title);
  const row = page.locator(`${calendar} td.fc-timegrid-slot-lane[data-time="${time}"]`);
  await event.scrollIntoViewIfNeeded();
  if (!(await insideGrid(row))) await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  if (!(await insideGrid(event)) || !(await insideGrid(row))) {
    throw new Error(`"${title}" and the ${time} slot do not fit on the screen together`);
  }
  const box = await event.boundingBox();
  const target = await slotPoint(page, calendar, date, time);
  await dragBy(page, { x: box.x + box.width / 2, y: box.y + 5 }, target);
}

export async function resizeEvent(page, calendar, title, rows) {
  const event = eventLocator(page, calendar, title);
  await event.scrollIntoViewIfNeeded();
  await event.hover();
  const handle = event.locator('.fc-event-resizer-end');
  const box = await handle.boundingBox();
  const rowHeight = (await page.locator(`${calendar} td.fc-timegrid-slot-lane`).first().boundingBox()).height;
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await dragBy(page, from, { x: from.x, y: from.y + rows * rowHeight });
}

export async function chooseMenu(page, label) {
  await page.click(`${EDITOR} .fc-menu-button`);
  await page.click(`.schedule-menu-item:has-text("${label}")`);
}

export function acceptDialogs(page) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    dialog.accept();
  });
  return messages;
}

// wholeRowsAtTop(page)
//   Scrolls each shown time grid up by at most two rows to where no hour label is cut by the
//   grid's top or bottom edge (a grid scrolled as far as it goes stops anywhere in a row), so that
//   a picture of the page shows whole labels.
export function wholeRowsAtTop(page) {
  return page.$$eval('.fc-timegrid-body', (bodies) => bodies.forEach((body) => {
    const scroller = body.closest('.fc-scroller');
    const lane = body.querySelector('.fc-timegrid-slot-lane');
    const label = body.querySelector('.fc-timegrid-slot-label-cushion');
    if (!scroller || !lane || !label || scroller.offsetParent === null) return;
    const row = lane.getBoundingClientRect().height;
    // Where a label's letters begin and end, down from the top of its row.
    const range = document.createRange();
    range.selectNodeContents(label);
    const letters = range.getBoundingClientRect();
    const from = letters.top - lane.getBoundingClientRect().top;
    const to = letters.bottom - lane.getBoundingClientRect().top;
    // With `hidden` pixels of the top row above the edge, and `shown` pixels of the bottom row
    // above the other edge: each of their labels is shown whole or not at all.
    const wholeAtTop = (hidden) => hidden <= from || hidden >= to;
    const wholeAtBottom = (shown) => shown <= from || shown >= to;
    const start = scroller.scrollTop;
    for (let top = start; top >= Math.max(0, start - 2 * row); top -= 1) {
      if (wholeAtTop(top % row) && wholeAtBottom((top + scroller.clientHeight) % row)) {
        scroller.scrollTop = top;
        return;
      }
    }
  }));
}

// clippedLabels(page) -> Promise<[text]>
//   Visible labels of the page frame (header, calendar toolbars, day and hour labels, log lines,
//   menu items) whose text is wider or taller than their box: each is cut off.
export function clippedLabels(page) {
  return page.$$eval(['.top-bar span', '.top-bar label', '.top-bar select', '.fc-toolbar-title', '.fc-button',
    '.fc-col-header-cell-cushion', '.fc-timegrid-slot-label-cushion', '.log-entry', '.panel h2',
    '.schedule-menu-item'].join(','), (all) => all
    .filter((e) => e.offsetParent !== null && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
    .map((e) => `${e.className}: ${e.textContent.trim()}`));
}
