// The page's WebSocket client against a scripted socket: opening, losing and regaining the
// server, what each server message does to the store and the log, and what it sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createWebSocketClient, RECONNECT_DELAY_MS, socketUrl } from '../../frontend/public/services/websocket.mjs';
import { createAppState } from '../../frontend/public/shared/app-state.mjs';

class FakeSocket extends EventTarget {
  static OPEN = 1;

  static made = [];

  constructor(url) {
    super();
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.made.push(this);
  }

  send(text) { this.sent.push(JSON.parse(text)); }

  open() { this.readyState = 1; this.dispatchEvent(new Event('open')); }

  fail() { this.readyState = 3; this.dispatchEvent(new Event('error')); this.dispatchEvent(new Event('close')); }

  lose() { this.readyState = 3; this.dispatchEvent(new Event('close')); }

  receive(value) {
    const data = typeof value === 'string' ? value : JSON.stringify(value);
    this.dispatchEvent(Object.assign(new Event('message'), { data }));
  }
}

function rig(t) {
  FakeSocket.made = [];
  t.mock.method(console, 'error', () => {});
  const log = [];
  const timers = [];
  const emitted = [];
  const appState = createAppState({ emit: (name, detail) => emitted.push({ name, detail }) });
  const client = createWebSocketClient({
    url: 'ws://console.example:8080/ws',
    appState,
    log: (message, type = 'info') => log.push(`${type}: ${message}`),
    WebSocketImpl: FakeSocket,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    emit: (name, detail) => emitted.push({ name, detail }),
  });
  const socket = () => FakeSocket.made.at(-1);
  const retry = () => {
    const timer = timers.shift();
    assert.equal(timer.ms, RECONNECT_DELAY_MS);
    timer.fn();
  };
  return { client, appState, log, timers, emitted, socket, retry };
}

test('the address follows the page: ws on http, wss on https, same host and port', () => {
  for (const [protocol, host, url] of [['http:', 'studio:8080', 'ws://studio:8080/ws'],
    ['https:', 'studio.example', 'wss://studio.example/ws'], ['https:', '[::1]:8443', 'wss://[::1]:8443/ws']]) {
    assert.equal(socketUrl({ protocol, host }), url);
  }
});

test('an unreachable server is reported once, retried every 5 s, and the first open says so', (t) => {
  const { client, appState, log, timers, socket, retry } = rig(t);
  client.connect();
  assert.equal(appState.getState().websocket.status, 'connecting');
  socket().fail();
  assert.deepEqual(log, ['error: Connection error', 'warning: Disconnected from server, reconnecting...']);
  retry();
  socket().fail();
  retry();
  socket().fail();
  assert.equal(log.length, 2, 'later failures log nothing');
  assert.equal(timers.length, 1);
  retry();
  socket().open();
  assert.equal(log.at(-1), 'info: Reconnected to server');
  assert.deepEqual(appState.getState().websocket, { connected: true, status: 'connected' });
  assert.deepEqual(socket().sent, [{ action: 'getSchedule', payload: {} }, { action: 'getStatus', payload: {} }]);
});

test('a lost connection marks OBS and the stream unknown, and every reopen asks again', (t) => {
  const { client, appState, log, socket, retry } = rig(t);
  client.connect();
  socket().open();
  assert.equal(log[0], 'info: Connected to server');
  socket().receive({ action: 'currentStatus', payload: { obsConnected: true, obsVersion: '29.0.2', virtualCamActive: true } });
  socket().lose();
  const state = appState.getState();
  assert.deepEqual([state.websocket.status, state.obs.connected, state.preview.status, state.preview.reportedStatus],
    ['disconnected', false, 'unknown', 'unknown']);
  assert.equal(log.at(-1), 'warning: Disconnected from server, reconnecting...');
  client.sendMessage('commitSchedule', { schedule: [] });
  retry();
  socket().open();
  assert.deepEqual(socket().sent.map((m) => m.action), ['getSchedule', 'getStatus'], 'nothing queued while closed');
  assert.equal(log.at(-1), 'info: Reconnected to server');
});

test('server messages and what they change', (t) => {
  const { client, appState, log, emitted, socket } = rig(t);
  client.connect();
  socket().open();
  log.length = 0;
  const cases = [
    { message: { action: 'obsConnected', payload: { obsVersion: '29.0.2', timestamp: 'x' } },
      log: ['info: OBS connected: 29.0.2'], obs: { connected: true, version: '29.0.2', status: 'connected' } },
    { message: { action: 'obsDisconnected', payload: { reason: 'disconnected' } },
      log: ['warning: OBS disconnected'], obs: { connected: false, version: '29.0.2', status: 'disconnected' } },
    { message: { action: 'currentStatus', payload: { obsConnected: true, obsVersion: '', virtualCamActive: false } },
      log: [], obs: { connected: true, version: '29.0.2', status: 'connected' }, preview: 'unavailable' },
    { message: { action: 'virtualCamStarted', payload: { Timestamp: 'x' } }, log: [], preview: 'available' },
    { message: { action: 'virtualCamStopped', payload: { Timestamp: 'x' } }, log: [], preview: 'unavailable' },
    { message: { action: 'log', payload: 'hello' }, log: ['info: hello'] },
    { message: { action: 'commitError', payload: { message: 'Failed to write file' } },
      log: ['error: Commit refused by server: Failed to write file'] },
    { message: { action: 'currentSchedule', payload: { version: '1.0' } }, log: ['info: Schedule loaded (0 events)'] },
    { message: { action: 'currentSchedule', payload: { schedule: [{ id: 'a' }, { id: 'b' }] } },
      log: ['info: Schedule loaded (2 events)'] },
    { message: 'not json', log: [/^error: Error parsing message: /] },
    { message: { action: 'obsConnected', payload: null }, log: [/^error: Error parsing message: .*null/] },
    { message: { action: 'previewReady', payload: { hlsUrl: '/hls/preview-1/playlist.m3u8' } }, log: [],
      emitted: { name: 'preview:ready', detail: { hlsUrl: '/hls/preview-1/playlist.m3u8' } } },
    { message: { action: 'previewError', payload: { error: 'bad' } }, log: [], emitted: { name: 'preview:error', detail: { error: 'bad' } } },
    { message: { action: 'previewStopped', payload: { reason: 'done' } }, log: [], emitted: { name: 'preview:stopped', detail: { reason: 'done' } } },
  ];
  for (const c of cases) {
    log.length = 0;
    emitted.length = 0;
    socket().receive(c.message);
    assert.equal(log.length, c.log.length, JSON.stringify(c.message));
    c.log.forEach((expected, i) => (expected instanceof RegExp ? assert.match(log[i], expected) : assert.equal(log[i], expected)));
    if (c.obs) assert.deepEqual(appState.getState().obs, c.obs);
    if (c.preview) {
      const { status, reportedStatus } = appState.getState().preview;
      assert.deepEqual([status, reportedStatus], [c.preview, c.preview], 'the player starts from what the server said');
    }
    assert.deepEqual(emitted, c.emitted ? [c.emitted] : []);
  }

  const before = JSON.stringify(appState.getState());
  log.length = 0;
  for (const action of ['commitSuccess', 'obsProgramChanged', 'somethingNew', undefined, 'toString', '__proto__']) {
    socket().receive({ action, payload: {} });
  }
  assert.equal(JSON.stringify(appState.getState()), before, 'ignored actions change nothing');
  assert.deepEqual(log, []);
});

test('a schedule the operator asked for while editing waits for confirmation', (t) => {
  const { client, appState, emitted, socket } = rig(t);
  client.connect();
  socket().open();
  const first = { schedule: [{ id: 'a' }] };
  socket().receive({ action: 'currentSchedule', payload: first });
  appState.setWorkingSchedule({ schedule: [] });
  assert.equal(appState.getState().editor.isDirty, true);

  socket().receive({ action: 'currentSchedule', payload: { schedule: [{ id: 'b' }] } });
  assert.deepEqual(emitted, [], 'an unasked reply only updates the monitor');
  assert.deepEqual(appState.getState().workingSchedule, { schedule: [] });

  client.getScheduleFromUser();
  assert.deepEqual(socket().sent.at(-1), { action: 'getSchedule', payload: {} });
  const asked = { schedule: [{ id: 'c' }] };
  socket().receive({ action: 'currentSchedule', payload: asked });
  assert.deepEqual(emitted, [{ name: 'schedule:confirmLoad', detail: { schedule: asked } }]);
  assert.deepEqual(appState.getState().workingSchedule, { schedule: [] });
  assert.deepEqual(appState.getState().schedule, asked);

  socket().receive({ action: 'currentSchedule', payload: { schedule: [] } });
  assert.equal(emitted.length, 1, 'the mark is used once');
});
