// The page's one WebSocket to trevanik ("/ws" on the page's own host, wss: when the page came over
// https:), with reconnection every five seconds for as long as the page is open. Messages from the
// server update the store and the activity log; everything the server sends is data and enters
// the page only as text.
import { AppState } from '../shared/app-state.mjs';
import { addLogMessage } from '../shared/ui-updater.mjs';
import { raisePageEvent } from '../shared/utils.mjs';

export const RECONNECT_DELAY_MS = 5000;

export function socketUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws`;
}

function logText(payload) {
  return typeof payload === 'string' ? payload : JSON.stringify(payload);
}

// Everything the client touches is passed in, so that tests can run it without a browser.
export function createWebSocketClient({
  url, appState = AppState, log = addLogMessage, WebSocketImpl = globalThis.WebSocket,
  setTimer = setTimeout, emit = raisePageEvent,
}) {
  let socket = null;
  let reconnecting = false;
  let attempts = 0;
  let pendingRequest = null;  // 'automatic' or 'user': who asked for the coming schedule

  const handlers = {
    currentSchedule(payload) {
      appState.setSchedule(payload, pendingRequest === 'user' ? { fromUser: true } : {});
      pendingRequest = null;
      const list = payload && payload.schedule;
      log(`Schedule loaded (${Array.isArray(list) ? list.length : 0} events)`);
    },
    log(payload) {
      log(logText(payload));
    },
    obsConnected(payload) {
      appState.setOBSStatus(true, { version: payload.obsVersion });
      log(`OBS connected: ${payload.obsVersion}`);
    },
    obsDisconnected() {
      appState.setOBSStatus(false);
      log('OBS disconnected', 'warning');
    },
    virtualCamStarted() {
      appState.setPreviewStatus('available', { fromServer: true });
    },
    virtualCamStopped() {
      appState.setPreviewStatus('unavailable', { fromServer: true });
    },
    currentStatus(payload) {
      appState.setOBSStatus(payload.obsConnected === true,
        payload.obsConnected === true ? { version: payload.obsVersion } : {});
      appState.setPreviewStatus(payload.virtualCamActive === true ? 'available' : 'unavailable',
        { fromServer: true });
    },
    // A refused commit must not pass for a saved one: the editor keeps its working copy and
    // stays unsaved, and the operator reads why.
    commitError(payload) {
      log(`Commit refused by server: ${payload.message}`, 'error');
    },
    previewReady(payload) {
      emit('preview:ready', { hlsUrl: payload.hlsUrl });
    },
    previewError(payload) {
      emit('preview:error', { error: payload.error });
    },
    previewStopped(payload) {
      emit('preview:stopped', { reason: payload.reason });
    },
  };

  function sendMessage(action, payload = {}) {
    if (socket && socket.readyState === WebSocketImpl.OPEN) {
      socket.send(JSON.stringify({ action, payload }));
    }
  }

  function onMessage(event) {
    try {
      const message = JSON.parse(event.data);
      const handler = Object.hasOwn(handlers, message.action) ? handlers[message.action] : null;
      if (handler) handler(message.payload);
    } catch (e) {
      console.error('Error handling message:', e);
      log(`Error parsing message: ${e.message}`, 'error');
    }
  }

  function connect() {
    appState.setWebSocketStatus(false, 'connecting', 'Connecting...');
    const ws = new WebSocketImpl(url);
    socket = ws;
    ws.addEventListener('open', () => {
      const afterLoss = reconnecting;
      reconnecting = false;
      attempts = 0;
      appState.setWebSocketStatus(true, 'connected', 'Connected');
      log(afterLoss ? 'Reconnected to server' : 'Connected to server');
      pendingRequest = 'automatic';
      sendMessage('getSchedule', {});
      sendMessage('getStatus', {});
    });
    ws.addEventListener('message', onMessage);
    ws.addEventListener('error', (error) => {
      if (reconnecting) return;
      console.error('WebSocket error:', error);
      appState.setWebSocketStatus(false, 'error', 'Connection error');
      log('Connection error', 'error');
    });
    ws.addEventListener('close', () => {
      appState.setWebSocketStatus(false, 'disconnected', 'Disconnected');
      appState.setOBSStatus(false);
      appState.setPreviewStatus('unknown', { fromServer: true });
      reconnecting = true;
      attempts += 1;
      if (attempts === 1) log('Disconnected from server, reconnecting...', 'warning');
      setTimer(connect, RECONNECT_DELAY_MS);
    });
  }

  function getScheduleFromUser() {
    pendingRequest = 'user';
    sendMessage('getSchedule', {});
  }

  return { connect, sendMessage, getScheduleFromUser };
}

let pageClient = null;

function client() {
  pageClient ??= createWebSocketClient({ url: socketUrl(window.location) });
  return pageClient;
}

export function connect() {
  client().connect();
}

export function sendMessage(action, payload = {}) {
  client().sendMessage(action, payload);
}

export function getScheduleFromUser() {
  client().getScheduleFromUser();
}
