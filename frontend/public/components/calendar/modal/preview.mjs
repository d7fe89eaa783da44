// The task dialog's source preview: asks the server for an HLS preview of the program's source
// and plays it with hls.js (or the browser's own HLS playback where hls.js cannot run).
import { sendMessage } from '../../../services/websocket.mjs';
import { $ } from '../../../shared/utils.mjs';

const ERROR_MS = 5000;
const WARNING_COLOUR = '#f59e0b';
const INFO_COLOUR = '#0ea5e9';
const PLAY_TEXT = '▶ Preview Source';

const preview = {
  state: 'idle',  // "idle", "loading" or "playing"
  source: null,   // { inputKind, uri, inputSettings }
  hls: null,
  listening: false,
  // Pending returns of the play button to its normal self; each message keeps its own 5 s.
  buttonResets: new Set(),
};

export function previewState() {
  return preview.state;
}

function render() {
  const idle = preview.state === 'idle';
  $('preview-play').hidden = !idle;
  $('preview-loading').hidden = preview.state !== 'loading';
  $('preview-video').hidden = preview.state !== 'playing';
  $('preview-stop').hidden = preview.state !== 'playing';
  $('task-modal').dataset.preview = preview.state;
}

function dropPlayer() {
  if (preview.hls) {
    preview.hls.destroy();
    preview.hls = null;
  }
  const video = $('preview-video');
  video.pause();
  video.removeAttribute('src');
  video.load();
}

function restoreButton() {
  const button = $('preview-play');
  button.textContent = PLAY_TEXT;
  button.style.backgroundColor = '';
  button.disabled = false;
}

// A message on the play button for 5 s: "⚠" in amber for a failure, "ℹ" in sky blue for news.
function showOnButton(symbol, text, colour) {
  const button = $('preview-play');
  button.textContent = `${symbol} ${text}`;
  button.style.backgroundColor = colour;
  button.disabled = true;
  const reset = setTimeout(() => {
    preview.buttonResets.delete(reset);
    restoreButton();
  }, ERROR_MS);
  preview.buttonResets.add(reset);
}

// A message belongs to the program whose dialog showed it: the next opening starts without it,
// and its pending return cannot cut a message of the new opening short.
function clearButton() {
  for (const reset of preview.buttonResets) clearTimeout(reset);
  preview.buttonResets.clear();
  restoreButton();
}

function showError(text) {
  preview.state = 'idle';
  render();
  showOnButton('⚠', text, WARNING_COLOUR);
}

export function stopPreview() {
  dropPlayer();
  sendMessage('stopPreview', {});
  preview.state = 'idle';
  render();
}

// Stops a preview that is loading or playing; nothing otherwise.
export function stopIfActive() {
  if (preview.state !== 'idle') stopPreview();
}

function play() {
  if (preview.state !== 'idle' || !preview.source) return;
  preview.state = 'loading';
  $('preview-loading-text').textContent = preview.source.inputKind === 'browser_source'
    ? 'Loading browser engine (5-10 seconds)...'
    : 'Generating preview...';
  render();
  sendMessage('startPreview', {
    inputKind: preview.source.inputKind,
    uri: preview.source.uri,
    inputSettings: preview.source.inputSettings || {},
  });
}

function onReady(e) {
  if (preview.state !== 'loading') return;
  const url = e.detail && typeof e.detail === 'object' ? e.detail.hlsUrl : e.detail;
  preview.state = 'playing';
  render();
  const video = $('preview-video');
  const Hls = window.Hls;
  if (Hls && Hls.isSupported()) {
    // The playlist grows while it plays: without a start position the player would join at its
    // live edge, well into the source.
    const hls = new Hls({
      enableWorker: true, lowLatencyMode: false, backBufferLength: 10, startPosition: 0,
    });
    preview.hls = hls;
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      video.play().catch((err) => console.log('Failed to autoplay:', err));
    });
    hls.on(Hls.Events.ERROR, (event, data) => {
      if (!data.fatal || preview.hls !== hls) return;
      console.error('HLS fatal error:', data);
      stopPreview();
      showError(`HLS playback error: ${data.type}`);
    });
    hls.loadSource(url);
    hls.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
    video.addEventListener('loadedmetadata', () => {
      video.currentTime = 0;
      video.play().catch((err) => console.log('Failed to autoplay:', err));
    }, { once: true });
  } else {
    stopPreview();
    showError('HLS playback not supported in this browser');
  }
}

function onError(e) {
  const text = e.detail && typeof e.detail === 'object' ? e.detail.error : e.detail;
  if (preview.hls) dropPlayer();
  preview.state = 'idle';
  showError(String(text ?? ''));
}

function onStopped(e) {
  const reason = e.detail && typeof e.detail === 'object' ? e.detail.reason : e.detail;
  console.log('Preview stopped by server:', reason);
  dropPlayer();
  preview.state = 'idle';
  render();
  showOnButton('ℹ', String(reason ?? ''), INFO_COLOUR);
}

const listeners = [
  ['preview-play', 'click', play],
  ['preview-stop', 'click', stopPreview],
];
const pageEvents = [
  ['preview:ready', onReady],
  ['preview:error', onError],
  ['preview:stopped', onStopped],
];

// At each opening: listen to the controls and the three page events, no source, state idle, the
// play button ready.
export function initPreview() {
  if (!preview.listening) {
    for (const [id, type, fn] of listeners) $(id).addEventListener(type, fn);
    for (const [type, fn] of pageEvents) document.addEventListener(type, fn);
    preview.listening = true;
  }
  preview.source = null;
  preview.state = 'idle';
  clearButton();
  setPreviewInfo('-', '-');
  render();
}

export function setPreviewSource(source) {
  preview.source = source;
  setPreviewInfo(source.uri || '-', source.inputKind || '-');
}

function setPreviewInfo(uri, kind) {
  $('preview-source').textContent = uri;
  $('preview-kind').textContent = kind;
}

// At closing: stop a loading or playing preview and stop listening.
export function teardownPreview() {
  stopIfActive();
  if (preview.listening) {
    for (const [id, type, fn] of listeners) $(id).removeEventListener(type, fn);
    for (const [type, fn] of pageEvents) document.removeEventListener(type, fn);
    preview.listening = false;
  }
  preview.source = null;
}
