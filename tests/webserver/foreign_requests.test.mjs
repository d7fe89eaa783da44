// What a page of another site can make a browser send to a running trevanik, one table per
// surface, each row a request and the answer it must get: the page's own name re-pointed at this
// machine (DNS rebinding) on every route, a foreign Origin on "/ws", and commits that would empty
// the schedule. Run with NODE_OPTIONS=--experimental-websocket (CMake sets it) for Node's WebSocket.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startTrevanik, trevanikConfig } from '../browser/lib/trevanik.mjs';
import { waitFor } from '../browser/lib/wait.mjs';

const LISTED = 'console.example.org';
const PREVIEW_FILE = 'hls/preview-1/playlist.m3u8';
const SCHEDULE = {
  version: '1.0',
  scheduleName: 'Schedule',
  schedule: [{
    id: 'kept',
    title: 'Kept',
    enabled: true,
    source: { name: 'card', inputKind: 'color_source_v3' },
    timing: { start: '2030-01-01T10:00:00Z', end: '2030-01-01T11:00:00Z' },
  }],
};

let trevanik;

before(async () => {
  trevanik = await startTrevanik({
    config: trevanikConfig({ webServer: { allowedHosts: [LISTED] } }),
    schedule: SCHEDULE,
  });
  await fs.mkdir(path.dirname(trevanik.path(PREVIEW_FILE)), { recursive: true });
  await fs.writeFile(trevanik.path(PREVIEW_FILE), '#EXTM3U\n');
});

after(async () => {
  const exit = await trevanik?.stop();
  assert.equal(exit?.code, 0, exit?.output);
});

// The answer to one request on a connection of its own: { status, head, body }, complete once the
// server closes, the body has its Content-Length, or a 101 head is in.
function exchange(port, request, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = '';
    const done = (error) => {
      clearTimeout(timer);
      socket.destroy();
      if (error) return reject(error);
      const end = data.indexOf('\r\n\r\n');
      const head = end < 0 ? data : data.slice(0, end);
      const status = Number(/^HTTP\/1\.[01] (\d{3}) /.exec(head)?.[1] ?? 0);
      return resolve({ status, head, body: end < 0 ? '' : data.slice(end + 4) });
    };
    const timer = setTimeout(() => done(new Error(
      `no whole answer within ${timeoutMs} ms to ${JSON.stringify(request)}; got ${JSON.stringify(data)}`)), timeoutMs);
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      data += chunk;
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (/^HTTP\/1\.1 101 /.test(data)) return done();
      const length = /\r\ncontent-length: *(\d+)/i.exec(data.slice(0, end));
      if (length && data.length - end - 4 >= Number(length[1])) done();
    });
    socket.on('end', () => done());
    socket.on('error', (e) => done(e));
    socket.write(request);
  });
}

// A request as text: the request line, the Host header unless host is null, then the others.
function request(method, path, host, { version = '1.1', headers = [], body = '' } = {}) {
  const lines = [`${method} ${path} HTTP/${version}`];
  if (host !== null) lines.push(`Host: ${host}`);
  lines.push(...headers);
  if (body) lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
  return `${lines.join('\r\n')}\r\n\r\n${body}`;
}

const upgrade = (extra = []) => ({
  headers: ['Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13',
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', ...extra],
});

// What each route answers when it is reached (no media source yet, so WHEP is not ready).
const ROUTES = [
  { path: '/', method: 'GET', options: {}, reached: 200 },
  { path: '/ws', method: 'GET', options: upgrade(), reached: 101 },
  { path: '/whep/', method: 'POST', options: { body: 'v=0\r\n', headers: ['Content-Type: application/sdp'] }, reached: 503 },
  { path: `/${PREVIEW_FILE}`, method: 'GET', options: {}, reached: 200 },
];

function lanAddress() {
  const all = Object.values(os.networkInterfaces()).flat();
  return all.find((a) => a.family === 'IPv4' && !a.internal)?.address;
}

test('a Host that names another machine is refused on every route before it runs', async () => {
  const port = trevanik.port;
  const rows = [
    { host: `evil.example:${port}`, want: 403 },
    { host: 'evil.example', want: 403 },
    { host: `x.${LISTED}:${port}`, want: 403 },
    { host: `localhost.evil.example:${port}`, want: 403 },
    { host: `evil@127.0.0.1:${port}`, want: 400 },
    { host: `127.0.0.1:${port}/x`, want: 400 },
    { host: 'localhost', want: 'reached' },
    { host: `localhost:${port}`, want: 'reached' },
    { host: `LocalHost.:${port}`, want: 'reached' },
    { host: `127.0.0.1:${port}`, want: 'reached' },
    { host: `[::1]:${port}`, want: 'reached' },
    { host: `${os.hostname()}:${port}`, want: 'reached' },
    { host: `${LISTED}:${port}`, want: 'reached' },
    { host: `Console.Example.Org.:${port}`, want: 'reached' },
    { host: '', want: 400 },
  ];
  const lan = lanAddress();
  if (lan) rows.push({ host: `${lan}:${port}`, want: 'reached' });
  for (const row of rows) {
    for (const route of ROUTES) {
      const answer = await exchange(port, request(route.method, route.path, row.host, route.options));
      const want = row.want === 'reached' ? route.reached : row.want;
      assert.equal(answer.status, want, `${route.method} ${route.path} with Host "${row.host}":\n${answer.head}`);
      if (want === 403) {
        assert.equal(answer.body, '403 Forbidden: host name not allowed\n');
        assert.doesNotMatch(answer.head, /access-control-allow-origin/i, 'a refusal carries no CORS headers');
      }
    }
  }
  assert.match(trevanik.output(), /Request refused for its Host header host=evil\.example/);
});

test('a missing Host is a bad HTTP/1.1 request but fine for HTTP/1.0; two or an empty one are bad', async () => {
  const port = trevanik.port;
  const rows = [
    { text: request('GET', '/', null), want: 400, body: '400 Bad Request: missing required Host header\n' },
    { text: request('GET', '/', null, { version: '1.0' }), want: 200 },
    { text: request('GET', '/', 'evil.example', { version: '1.0' }), want: 403 },
    { text: request('GET', '/', `127.0.0.1:${port}`, { headers: ['Host: evil.example'] }), want: 400, body: '400 Bad Request: too many Host headers\n' },
    { text: request('GET', '/', ''), want: 400, body: '400 Bad Request: malformed Host header\n' },
    { text: request('GET', '/', ' \t', { version: '1.0' }), want: 400, body: '400 Bad Request: malformed Host header\n' },
  ];
  for (const row of rows) {
    const answer = await exchange(port, row.text);
    assert.equal(answer.status, row.want, JSON.stringify(row.text));
    if (row.body) assert.equal(answer.body, row.body);
  }
});

test('"/ws" accepts no Origin or its own scheme, host and port only', async () => {
  const port = trevanik.port;
  const own = `127.0.0.1:${port}`;
  const rows = [
    { host: own, origin: null, want: 101 },
    { host: own, origin: `http://${own}`, want: 101 },
    { host: `localhost:${port}`, origin: `http://LOCALHOST:${port}`, want: 101 },
    { host: `${LISTED}:${port}`, origin: `http://${LISTED}:${port}`, want: 101 },
    { host: own, origin: `https://${own}`, want: 403 },
    { host: own, origin: `http://evil@${own}`, want: 403 },
    { host: own, origin: `http://127.0.0.1:${port + 1}`, want: 403 },
    { host: own, origin: 'http://127.0.0.1', want: 403 },
    { host: own, origin: `http://localhost:${port}`, want: 403 },
    { host: own, origin: `http://evil.example:${port}`, want: 403 },
    { host: own, origin: `http://${own}/`, want: 403 },
    { host: own, origin: 'null', want: 403 },
  ];
  for (const row of rows) {
    const origin = row.origin === null ? [] : [`Origin: ${row.origin}`];
    const answer = await exchange(port, request('GET', '/ws', row.host, upgrade(origin)));
    assert.equal(answer.status, row.want, `Origin ${row.origin} with Host ${row.host}:\n${answer.head}`);
  }
});

test('a commit without a list of programs is refused and the file stays byte for byte', async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${trevanik.port}/ws`);
  const replies = [];
  ws.onmessage = (e) => {
    const message = JSON.parse(e.data);
    if (message.action.startsWith('commit')) replies.push(message);
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('the WebSocket did not open'));
  });
  const commit = async (payload) => {
    const before = replies.length;
    ws.send(`{"action":"commitSchedule","payload":${payload}}`);
    await waitFor(() => replies.length > before, { what: `the answer to committing ${payload}` });
    return replies[before];
  };
  try {
    const original = await trevanik.readText('schedule.json');
    const rows = [
      { payload: '{}', message: 'Invalid schedule: schedule: missing, expected list' },
      { payload: '{"schedule": null}', message: 'Invalid schedule: schedule: expected list, found null' },
      { payload: '{"version": "1.0", "scheduleName": "Schedule"}', message: 'Invalid schedule: schedule: missing, expected list' },
      { payload: '"a schedule"', message: 'Invalid schedule: document: expected object, found text' },
    ];
    for (const row of rows) {
      const reply = await commit(row.payload);
      assert.deepEqual(reply, { action: 'commitError', payload: { message: row.message } }, row.payload);
      assert.equal(await trevanik.readText('schedule.json'), original, row.payload);
    }
    // An empty list is a schedule without programs, written as sent.
    assert.deepEqual(await commit('{"schedule": []}'), { action: 'commitSuccess', payload: {} });
    assert.equal(await trevanik.readText('schedule.json'), '{\n  "schedule": []\n}');
  } finally {
    ws.close();
  }
});

test('with Basic authentication a foreign Host is refused first, so no password prompt appears', async () => {
  const guarded = await startTrevanik({
    config: trevanikConfig({ webServer: { user: 'operator', password: 'secret' } }),
  });
  try {
    const good = `Authorization: Basic ${Buffer.from('operator:secret').toString('base64')}`;
    const rows = [
      { host: 'evil.example', headers: [], want: 403 },
      { host: 'evil.example', headers: [good], want: 403 },
      { host: 'localhost', headers: [], want: 401 },
      { host: 'localhost', headers: [good], want: 200 },
    ];
    for (const row of rows) {
      const answer = await exchange(guarded.port, request('GET', '/', row.host, { headers: row.headers }));
      assert.equal(answer.status, row.want, `${row.host} ${row.headers.length ? 'with' : 'without'} credentials`);
      assert.equal(/www-authenticate/i.test(answer.head), row.want === 401, answer.head);
    }
  } finally {
    const exit = await guarded.stop();
    assert.equal(exit.code, 0, exit.output);
  }
});
