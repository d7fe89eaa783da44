// Start-up of the console: one WebSocket to the page's own host, status lights and a log.
const GREEN = '#10b981';
const ORANGE = '#f59e0b';
const RED = '#ef4444';
const MAX_LOG_ENTRIES = 100;
const RECONNECT_DELAY_MS = 5000;

function setLight(id, colour, tooltip) {
  const light = document.getElementById(id);
  if (!light) return;
  light.style.backgroundColor = colour;
  light.title = tooltip;
  light.dataset.state = tooltip;
}

function addLogMessage(message, type = 'info') {
  const log = document.getElementById('activity-log');
  if (!log) return;
  const entry = document.createElement('li');
  entry.className = `log-${type}`;
  entry.textContent = `[${new Date().toLocaleTimeString()}] ${message}`;
  log.appendChild(entry);
  log.scrollTop = log.scrollHeight;
  while (log.children.length > MAX_LOG_ENTRIES) log.removeChild(log.firstChild);
}

function socketAddress() {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}/ws`;
}

function send(socket, action, payload = {}) {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ action, payload }));
}

function handleMessage(message) {
  const { action, payload } = message;
  switch (action) {
    case 'currentStatus':
      setLight('obs-light', payload.obsConnected ? GREEN : RED,
        payload.obsConnected ? `OBS: Connected (${payload.obsVersion})` : 'OBS: Disconnected');
      setLight('preview-light', payload.virtualCamActive ? GREEN : RED,
        payload.virtualCamActive ? 'Preview: Stream Ready (click play)' : 'Preview: No Stream');
      break;
    case 'currentSchedule':
      addLogMessage(`Schedule loaded (${(payload && payload.schedule || []).length} events)`);
      break;
    case 'obsConnected':
      setLight('obs-light', GREEN, `OBS: Connected (${payload.obsVersion})`);
      addLogMessage(`OBS connected: ${payload.obsVersion}`);
      break;
    case 'obsDisconnected':
      setLight('obs-light', RED, 'OBS: Disconnected');
      addLogMessage('OBS disconnected', 'warning');
      break;
    case 'virtualCamStarted':
      setLight('preview-light', GREEN, 'Preview: Stream Ready (click play)');
      break;
    case 'virtualCamStopped':
      setLight('preview-light', RED, 'Preview: No Stream');
      break;
    default:
      break;
  }
}

function connect(state) {
  setLight('server-light', ORANGE, 'Server: Connecting...');
  const socket = new WebSocket(socketAddress());
  socket.addEventListener('open', () => {
    const wasLost = state.reconnecting;
    state.reconnecting = false;
    setLight('server-light', GREEN, 'Server: Connected');
    addLogMessage(wasLost ? 'Reconnected to server' : 'Connected to server');
    send(socket, 'getSchedule');
    send(socket, 'getStatus');
  });
  socket.addEventListener('message', (event) => {
    try {
      handleMessage(JSON.parse(event.data));
    } catch (e) {
      console.error(e);
      addLogMessage(`Error parsing message: ${e.message}`, 'error');
    }
  });
  socket.addEventListener('close', () => {
    setLight('server-light', RED, 'Server: Disconnected');
    setLight('obs-light', RED, 'OBS: Disconnected');
    setLight('preview-light', RED, 'Preview: No Stream');
    if (!state.reconnecting) addLogMessage('Disconnected from server, reconnecting...', 'warning');
    state.reconnecting = true;
    setTimeout(() => connect(state), RECONNECT_DELAY_MS);
  });
}

function main() {
  setLight('server-light', RED, 'Server: Disconnected');
  setLight('obs-light', RED, 'OBS: Disconnected');
  setLight('preview-light', RED, 'Preview: No Stream');
  connect({ reconnecting: false });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', main);
} else {
  main();
}
