// The fake obs-websocket server (the fake_obs_server program) started and driven from Node.
// The program's path comes from the environment variable FAKE_OBS_SERVER, which CMake sets.
//
// startFakeObs({ port = 0, password, scenes = ['Program', 'Staging'], obsVersion, virtualCam })
//     -> Promise<FakeObs>
//   Starts the program on 127.0.0.1 (port 0: a free one) with those scenes; resolves once it
//   listens. password turns on the protocol's authentication; virtualCam: running from the start.
//
// FakeObs:
//   port                    the port it listens on
//   command(line)           sends one control line, resolves with its one-line answer (text);
//                           commands are answered in order. See fake_obs_server.cpp for the list.
//   drop() / back()         OBS goes away (connections dropped, new ones refused) / comes back
//   virtualCam(on)          the virtual camera starts or stops; connected clients get the event
//   requests()              the request log: [{ type, data, connection }]
//   clearRequests()
//   inputs()                [{ name, kind, settings }]
//   items(scene)            [{ id, sourceName, enabled }]
//   scenes()                [name]
//   identified()            how many connections are open and identified (number)
//   waitForRequest(match, { timeoutMs })
//                           resolves with the first logged request for which match(request)
//                           holds (match may also be a request type), polling the log
//   stop()                  ends the program ("quit"); resolves with its exit code
// Every started fake is killed when the Node process exits, should a test forget stop().
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';
import readline from 'node:readline';

import { waitFor } from './wait.mjs';

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export function fakeObsPath() {
  const path = process.env.FAKE_OBS_SERVER;
  if (!path) throw new Error('FAKE_OBS_SERVER is not set: run the test through CTest');
  return resolve(path);
}

export async function startFakeObs({
  port = 0, password, scenes = ['Program', 'Staging'], obsVersion, virtualCam = false,
} = {}) {
  const args = ['--port', String(port)];
  if (password) args.push('--password', password);
  for (const scene of scenes) args.push('--scene', scene);
  if (obsVersion) args.push('--obs-version', obsVersion);
  if (virtualCam) args.push('--virtual-cam');

  const child = spawn(fakeObsPath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(child);
  let stderr = '';

  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code) => resolve(code));
    child.on('error', (e) => {
      stderr += `cannot start ${fakeObsPath()}: ${e.message}`;
      resolve(null);
    });
  }).then((code) => {
    running.delete(child);
    return code;
  });

  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  let first;
  const firstLine = new Promise((resolve) => { first = resolve; });
  lines.on('line', (line) => {
    if (first) {
      const resolve = first;
      first = undefined;
      resolve(line);
      return;
    }
    const next = waiting.shift();
    if (next) next.resolve(line);
  });
  exited.then((code) => {
    const error = new Error(`fake_obs_server exited with ${code}: ${stderr.trim()}`);
    if (first) first(null);
    for (const w of waiting.splice(0)) w.reject(error);
  });

  const portLine = await firstLine;
  if (portLine === null) throw new Error(`fake_obs_server did not start: ${stderr.trim()}`);
  return new FakeObs(child, Number(portLine), waiting, exited);
}

class FakeObs {
  constructor(child, port, waiting, exited) {
    this.child = child;
    this.port = port;
    this.waiting = waiting;
    this.exited = exited;
  }

  command(line) {
    return new Promise((resolve, reject) => {
      if (this.child.exitCode !== null) {
        reject(new Error('fake_obs_server is not running'));
        return;
      }
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(`${line}\n`);
    }).then((answer) => {
      if (answer.startsWith('error: ')) throw new Error(`fake_obs_server: ${line}: ${answer}`);
      return answer;
    });
  }

  drop() { return this.command('drop'); }

  back() { return this.command('back'); }

  virtualCam(on) { return this.command(on ? 'vcam on' : 'vcam off'); }

  async requests() { return JSON.parse(await this.command('requests')); }

  clearRequests() { return this.command('clear-requests'); }

  async inputs() { return JSON.parse(await this.command('inputs')); }

  async items(scene) { return JSON.parse(await this.command(`items ${scene}`)); }

  async scenes() { return JSON.parse(await this.command('scenes')); }

  async identified() { return Number(await this.command('identified')); }

  waitForRequest(match, { timeoutMs = 10000 } = {}) {
    const test = typeof match === 'function' ? match : (r) => r.type === match;
    return waitFor(async () => (await this.requests()).find(test), {
      timeoutMs, intervalMs: 100, what: `an OBS request ${typeof match === 'string' ? match : ''}`,
    });
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.stdin.end('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
      const code = await this.exited;
      clearTimeout(timer);
      return code;
    }
    return this.exited;
  }
}
