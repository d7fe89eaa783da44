// Driving the console's task dialog from a playwright page (the view switch and the menu are in
// console-page.mjs).
//
// eventElement(page, calendar, title)  the drawn event with that title in "#editor-calendar" or
//                                      "#monitor-calendar" (a locator)
// openEvent(page, title)               double-clicks the event in the editor; waits for the dialog
// openNewAt(page, date)                clicks the editor's empty slot at date's hour (today's week)
// showTab(page, name)                  clicks the dialog's tab ("General" ... "Preview")
// dialogState(page) -> { open, heading, fields }
//                                      the dialog's heading and every field's value by its id
// saveExpectingAlert(page) -> text     presses "Save Changes" and returns the alert it raised
// typeAtEnd(page, selector, text)      types at the end of a text field
// workingSchedule(page) -> document    the editor's working copy as the page's store holds it
// waitForDialogClosed(page)
// cutOffInDialog(page) -> [text]      texts of the open dialog's body that do not show whole (the
//                                     body scrolls them past its edge): each is cut off
import { waitFor } from './wait.mjs';

export function eventElement(page, calendar, title) {
  return page.locator(`#${calendar}-calendar .fc-event`, { hasText: title }).first();
}

export async function openEvent(page, title) {
  await eventElement(page, 'editor', title).dblclick();
  await page.locator('#task-modal').waitFor({ state: 'visible' });
}

// The slot of date's local hour in the editor's week grid.
export async function openNewAt(page, date) {
  const day = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
  const time = `${String(date.getHours()).padStart(2, '0')}:00:00`;
  const column = page.locator(`#editor-calendar .fc-timegrid-col[data-date="${day}"]`);
  const slot = page.locator(`#editor-calendar .fc-timegrid-slot-lane[data-time="${time}"]`);
  await slot.scrollIntoViewIfNeeded();
  const c = await column.boundingBox();
  const s = await slot.boundingBox();
  await page.mouse.click(c.x + c.width / 2, s.y + s.height / 2);
  await page.locator('#task-modal').waitFor({ state: 'visible' });
}

export async function showTab(page, name) {
  await page.locator('#task-modal .tab', { hasText: name }).click();
}

export function dialogState(page) {
  return page.evaluate(() => {
    const modal = document.getElementById('task-modal');
    const fields = {};
    for (const el of modal.querySelectorAll('input, select, textarea')) {
      if (!el.id) continue;
      fields[el.id] = el.type === 'checkbox' ? el.checked : el.value;
    }
    return {
      open: !modal.hidden,
      heading: document.getElementById('task-modal-title').textContent,
      fields,
    };
  });
}

export async function saveExpectingAlert(page) {
  let text;
  // Handled inside the listener: a click waits while an alert stays open.
  page.once('dialog', async (dialog) => {
    text = dialog.message();
    await dialog.dismiss();
  });
  await page.click('#task-save');
  await waitFor(() => text !== undefined, { what: 'an alert' });
  return text;
}

// Types at the end of a text field, whatever caret focusing left.
export async function typeAtEnd(page, selector, text) {
  await page.focus(selector);
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

export function workingSchedule(page) {
  return page.evaluate(async () => {
    const { AppState } = await import('/shared/app-state.mjs');
    return AppState.getState().workingSchedule;
  });
}

export async function waitForDialogClosed(page) {
  await waitFor(async () => page.locator('#task-modal').isHidden(), { what: 'the dialog to close' });
}

export function cutOffInDialog(page) {
  return page.$eval('#task-modal .task-modal-body', (body) => {
    const box = body.getBoundingClientRect();
    return [...body.querySelectorAll('*')]
      .filter((e) => e.offsetParent !== null && e.children.length === 0 && e.textContent.trim())
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return r.top < box.top - 1 || r.bottom > box.bottom + 1;
      })
      .map((e) => e.textContent.trim());
  });
}
