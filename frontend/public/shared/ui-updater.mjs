// The header's status lights and editor status, kept in step with the store, and the page's
// activity log. Texts enter the page as text only.
import { AppState } from './app-state.mjs';

export const LIGHT_COLOURS = { green: '#10b981', orange: '#f59e0b', red: '#ef4444' };
const MAX_LOG_ENTRIES = 100;

function websocketLight({ status }) {
  if (status === 'connected') return ['green', 'Server: Connected'];
  if (status === 'connecting') return ['orange', 'Server: Connecting...'];
  return ['red', 'Server: Disconnected'];
}

function obsLight(obs) {
  if (!obs.connected) return ['red', 'OBS: Disconnected'];
  return ['green', obs.version ? `OBS: Connected (${obs.version})` : 'OBS: Connected'];
}

function previewLight({ status }) {
  if (status === 'available') return ['green', 'Preview: Stream Ready (click play)'];
  if (status === 'connected') return ['green', 'Preview: Stream Active'];
  if (status === 'connecting') return ['orange', 'Preview: Connecting...'];
  return ['red', 'Preview: No Stream'];
}

function setLight(root, id, [colour, tooltip]) {
  const light = root.getElementById(id);
  if (!light) return;
  light.style.backgroundColor = LIGHT_COLOURS[colour];
  light.dataset.colour = colour;
  light.title = tooltip;
  const item = light.closest('.light-item');
  if (item) item.title = tooltip;
}

// The live preview's video takes input only while a stream is offered.
function gatePreviewVideo(root, available) {
  const video = root.querySelector('#live-preview video');
  if (!video) return;
  video.style.pointerEvents = available ? 'auto' : 'none';
  video.style.opacity = available ? '1' : '0.5';
}

function showEditorStatus(root, editor) {
  const box = root.getElementById('editor-status');
  if (!box) return;
  box.classList.toggle('dirty', editor.status === 'dirty');
  box.classList.toggle('clean', editor.status !== 'dirty');
  box.title = editor.statusText;
  const label = box.querySelector('.status-text');
  if (label) label.textContent = editor.statusText;
}

function apply(root, path, state) {
  if (path === 'websocket') setLight(root, 'server-light', websocketLight(state.websocket));
  if (path === 'obs') setLight(root, 'obs-light', obsLight(state.obs));
  if (path === 'preview') {
    setLight(root, 'preview-light', previewLight(state.preview));
    gatePreviewVideo(root, state.preview.available);
  }
  if (path === 'editor') showEditorStatus(root, state.editor);
}

export function initUIUpdater(appState = AppState, root = document) {
  const unsubscribe = appState.subscribe((path, state) => apply(root, path, state));
  const state = appState.getState();
  for (const path of ['websocket', 'obs', 'preview', 'editor']) apply(root, path, state);
  return unsubscribe;
}

export function addLogMessage(message, type = 'info', root = document) {
  const log = root.getElementById('activity-log');
  if (!log) return;
  const entry = root.createElement('div');
  entry.className = `log-entry log-${type}`;
  entry.textContent = `[${new Date().toLocaleTimeString()}] ${message}`;
  log.appendChild(entry);
  log.scrollTop = log.scrollHeight;
  while (log.children.length > MAX_LOG_ENTRIES) log.firstElementChild.remove();
}
