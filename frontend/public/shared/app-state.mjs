// The page's single state store, AppState: connection states, the editor's status, the schedule
// last received from the server and the Editor view's working copy. Read through getState, changed
// only through the setters; every change notifies the listeners at once, in the order they
// subscribed, with the name of the section that changed.
import { raisePageEvent } from './utils.mjs';

function copyThroughJson(value) {
  return value == null ? value : JSON.parse(JSON.stringify(value));
}

function editorStatusText(dirty, count) {
  if (!dirty) return 'Synced';
  if (count === 0) return 'Unsaved changes';
  return `${count} unsaved change${count === 1 ? '' : 's'}`;
}

// emit(name, detail) raises a page event; tests pass their own.
export function createAppState({ emit = raisePageEvent } = {}) {
  const state = {
    websocket: { connected: false, status: 'disconnected' },
    obs: { connected: false, version: null, status: 'disconnected' },
    // reportedStatus: what the server last said of the stream (the page's own conclusion when the
    // connection is lost), which a newly built player starts from.
    preview: { available: false, status: 'unavailable', reportedStatus: 'unavailable' },
    editor: { isDirty: false, changeCount: 0, status: 'clean', statusText: 'Synced' },
    schedule: null,
    workingSchedule: null,
  };
  const listeners = [];

  function notify(path) {
    for (const listener of [...listeners]) {
      try {
        listener(path, state);
      } catch (e) {
        console.error('Error in state listener:', e);
      }
    }
  }

  const store = {
    subscribe(listener) {
      listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },

    getState() {
      return state;
    },

    // Callers also pass a display text ("Connecting..."); the lights have texts of their own.
    setWebSocketStatus(connected, status) {
      state.websocket = { connected, status };
      notify('websocket');
    },

    setOBSStatus(connected, details = {}) {
      state.obs = {
        connected,
        version: details && details.version ? details.version : state.obs.version,
        status: connected ? 'connected' : 'disconnected',
      };
      notify('obs');
    },

    // fromServer marks a status that the server reported (or the loss of the server); the live
    // preview's own progress leaves the reported status as it was.
    setPreviewStatus(status, { fromServer = false } = {}) {
      state.preview = {
        status,
        available: status === 'available' || status === 'connected',
        reportedStatus: fromServer ? status : state.preview.reportedStatus,
      };
      notify('preview');
    },

    setEditorDirty(dirty, count = 0) {
      state.editor = {
        isDirty: dirty,
        changeCount: count,
        status: dirty ? 'dirty' : 'clean',
        statusText: editorStatusText(dirty, count),
      };
      notify('editor');
    },

    // An automatic reply never overwrites unsaved editor work; one the operator asked for does so
    // only after the Editor view has asked (schedule:confirmLoad) and come back with force.
    setSchedule(document, { force = false, fromUser = false } = {}) {
      state.schedule = document;
      const wasDirty = state.editor.isDirty;
      if (force || !state.workingSchedule || !wasDirty) {
        state.workingSchedule = copyThroughJson(document);
        notify('workingSchedule');
        if (wasDirty) store.setEditorDirty(false, 0);
      } else if (fromUser) {
        emit('schedule:confirmLoad', { schedule: document });
      }
      notify('schedule');
    },

    setWorkingSchedule(document) {
      state.workingSchedule = document;
      const same = JSON.stringify(state.schedule) === JSON.stringify(document);
      if (!same && !state.editor.isDirty) store.setEditorDirty(true, 1);
      if (same && state.editor.isDirty) store.setEditorDirty(false, 0);
      notify('workingSchedule');
    },
  };
  return store;
}

export const AppState = createAppState();
