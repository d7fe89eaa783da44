// What the schedule menu's items do: a new empty schedule, loading from and saving to a file,
// getting the schedule from the server and committing the calendar to it.
import { getScheduleFromUser, sendMessage } from '../../services/websocket.mjs';
import { addLogMessage } from '../../shared/ui-updater.mjs';
import { markDirty } from './calendar-events.mjs';
import { removeAllCalendarEvents } from './event-registry.mjs';
import { exportSchedule, importSchedule } from './schedule-adapter.mjs';

const REPLACE_QUESTION = 'Are you sure? All current events will be removed.';

// Parses a schedule document from a file's text; fails with the reason.
export function parseScheduleFile(text) {
  const document = JSON.parse(text);
  if (!document || typeof document !== 'object' || !Array.isArray(document.schedule)) {
    throw new Error('Invalid schedule format: missing "schedule" array');
  }
  return document;
}

export function scheduleFileName(now = new Date()) {
  return `schedule-${now.toISOString().slice(0, 10)}.json`;
}

function pickFile() {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = '.json,application/json';
    input.addEventListener('change', () => resolve(input.files && input.files[0]));
    input.click();
  });
}

async function loadFromFile(calendar) {
  const file = await pickFile();
  if (!file) return;
  try {
    const document = parseScheduleFile(await file.text());
    if (!window.confirm(REPLACE_QUESTION)) return;
    importSchedule(calendar, document);
    markDirty(calendar);
  } catch (e) {
    console.error('JSON Parse Error:', e);
    window.alert(`Error parsing the JSON file: ${e.message}`);
  }
}

function saveToFile(calendar) {
  const text = JSON.stringify(exportSchedule(calendar), null, 2);
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = scheduleFileName();
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function handleMenuAction(calendar, action) {
  switch (action) {
    case 'new':
      if (window.confirm(REPLACE_QUESTION)) {
        removeAllCalendarEvents(calendar);
        markDirty(calendar);
      }
      break;
    case 'load-local':
      return loadFromFile(calendar);
    case 'save-local':
      saveToFile(calendar);
      break;
    case 'get-server':
      getScheduleFromUser();
      break;
    case 'commit-server': {
      const document = exportSchedule(calendar);
      sendMessage('commitSchedule', document);
      addLogMessage(`Committed ${document.schedule.length} events to server`);
      break;
    }
    default:
      break;
  }
  return undefined;
}
