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
import { resolve } from 'node:path';

import { startProcess } from './process.mjs';
import { waitFor } from './wait.mjs';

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

  const proc = startProcess(fakeObsPath(), args, { input: true });
  const waiting = [];
  let first;
  const firstLine = new Promise((resolve) => { first = resolve; });
  proc.onLine((line) => {
    if (first) {
      const resolve = first;
      first = undefined;
      resolve(line);
      return;
    }
    const next = waiting.shift();
    if (next) next.resolve(line);
  });
  proc.exited.then(({ code }) => {
    const error = new Error(`fake_obs_server exited with ${code}: ${proc.stderr().trim()}`);
    if (first) first(null);
    for (const w of waiting.splice(0)) w.reject(error);
  });

  const portLine = await firstLine;
  if (portLine === null) throw new Error(`fake_obs_server did not start: ${proc.stderr().trim()}`);
  return new FakeObs(proc, Number(portLine), waiting);
}

class FakeObs {
  constructor(proc, port, waiting) {
    this.proc = proc;
    this.child = proc.child;
    this.port = port;
    this.waiting = waiting;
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
    return (await this.proc.end({ input: 'quit\n', timeoutMs: 5000 })).code;
  }
}
