// The real trevanik program run as a process in a temporary working folder, for end-to-end and
// browser tests. The program's path comes from the environment variable TREVANIK_BINARY, which
// CMake sets.
//
// trevanikConfig(overrides) -> config object
//   A config.json for tests, deep-merged with overrides: OBS at 127.0.0.1:4455 without a
//   password, retried every second, scenes "Program" (on air) and "Staging"; the console on
//   port "0" (a free port, found by startTrevanik); schedule "schedule.json"; no log file.
//
// makeWorkDir({ config, schedule, files }) -> Promise<path>
//   A fresh temporary folder holding config.json (config, an object) and, when given,
//   schedule.json (schedule, an object) and further files ({ name: text or object }).
//
// makeSelfSignedCert(dir) -> Promise<{ certFile, keyFile }>
//   A self-signed certificate for "localhost" and 127.0.0.1 written into dir with the openssl
//   command, for HTTPS tests (config webServer.enableTls, certFilePath, keyFilePath).
//
// startTrevanik({ config, schedule, files, env, keepDir, readyTimeoutMs = 20000, cores })
//     -> Promise<Trevanik>
//   Makes the working folder, starts trevanik in it (headless: QT_QPA_PLATFORM=offscreen, no
//   DISPLAY; env adds or overrides variables; on `cores` only from its start, when given, as
//   taskset would) and resolves once the console's port answers HTTP
//   (or HTTPS when the config enables TLS). Rejects with the program's output when it exits or
//   does not answer in time.
//
// Trevanik:
//   dir, port             the working folder and the console's port
//   url                   "http://127.0.0.1:<port>/" (https with TLS)
//   output()              everything it printed so far (standard output and error, as received)
//   waitForOutput(pattern, { timeoutMs })
//                         resolves once the output contains pattern (text or RegExp)
//   path(name)            a path inside the working folder
//   readText(name), readJson(name), writeJson(name, value)
//                         files of the working folder (writeJson writes a whole new file)
//   stop({ timeoutMs = 15000 }) -> { code, signal, output }
//                         sends SIGINT and waits for the exit (SIGKILL and an error after
//                         timeoutMs); then removes the working folder unless keepDir was given or
//                         TREVANIK_KEEP_TEMP is set. Tests check code === 0.
//   restart({ timeoutMs, readyTimeoutMs }) -> { code, signal, output }
//                         stops it as stop() does (keeping the folder), then starts it again in
//                         the same folder on the same port: the console's server goes away and
//                         comes back. Rejects when the first run does not end with code 0.
// Every started program is killed when the Node process exits, should a test forget stop().
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { startProcess } from './process.mjs';
import { waitFor } from './wait.mjs';

export function trevanikPath() {
  const binary = process.env.TREVANIK_BINARY;
  if (!binary) throw new Error('TREVANIK_BINARY is not set: run the test through CTest');
  return path.resolve(binary);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function merged(base, overrides) {
  const out = { ...base };
  for (const [key, value] of Object.entries(overrides || {})) {
    out[key] = isObject(value) && isObject(base[key]) ? merged(base[key], value) : value;
  }
  return out;
}

export function trevanikConfig(overrides = {}) {
  return merged({
    obs: {
      host: '127.0.0.1',
      port: 4455,
      password: '',
      reconnectInterval: 1,
      scheduleScene: 'Program',
      scheduleSceneAux: 'Staging',
      sourceNamePrefix: '_sched_',
    },
    webServer: { port: '0', user: '', password: '', hlsPath: 'hls' },
    paths: { logFile: '', schedule: 'schedule.json' },
  }, overrides);
}

function asText(value) {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

export async function makeWorkDir({ config = trevanikConfig(), schedule, files = {} } = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'trevanik-test-'));
  await fs.writeFile(path.join(dir, 'config.json'), asText(config));
  if (schedule !== undefined) await fs.writeFile(path.join(dir, 'schedule.json'), asText(schedule));
  for (const [name, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(dir, name)), { recursive: true });
    await fs.writeFile(path.join(dir, name), asText(content));
  }
  return dir;
}

export async function makeSelfSignedCert(dir) {
  const certFile = path.join(dir, 'cert.pem');
  const keyFile = path.join(dir, 'key.pem');
  await promisify(execFile)('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', keyFile, '-out', certFile,
  ]);
  return { certFile, keyFile };
}

// The TCP ports on which the process listens, from its open sockets and the kernel's tables.
async function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of await fs.readdir(`/proc/${pid}/fd`)) {
    const target = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(m[1]);
  }
  const ports = [];
  for (const table of ['tcp', 'tcp6']) {
    const text = await fs.readFile(`/proc/${pid}/net/${table}`, 'utf8').catch(() => '');
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A' || !inodes.has(f[9])) continue;  // 0A: LISTEN
      ports.push(parseInt(f[1].split(':')[1], 16));
    }
  }
  return ports;
}

function answers(url) {
  const client = url.startsWith('https:') ? https : http;
  return new Promise((resolve) => {
    const req = client.get(url, { rejectUnauthorized: false, timeout: 1000 }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => req.destroy());
  });
}

export async function startTrevanik({
  config = trevanikConfig(), schedule, files, env = {}, keepDir = false, readyTimeoutMs = 20000,
  cores = null,
} = {}) {
  const dir = await makeWorkDir({ config, schedule, files });
  const t = new Trevanik(dir, config, env, keepDir || Boolean(process.env.TREVANIK_KEEP_TEMP));
  t.cores = cores;
  try {
    await t.launch(readyTimeoutMs);
  } catch (e) {
    if (!t.keepDir) await fs.rm(dir, { recursive: true, force: true });
    throw e;
  }
  return t;
}

class Trevanik {
  constructor(dir, config, env, keepDir) {
    this.dir = dir;
    this.config = config;
    this.env = env;
    this.keepDir = keepDir;
    this.scheme = config.webServer && config.webServer.enableTls ? 'https' : 'http';
    this.port = 0;
    this.url = '';
    this.runs = [];  // one process for each start; restart() adds one
  }

  // Starts the program in the working folder and waits until its console answers.
  async launch(readyTimeoutMs) {
    const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', ...this.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    // taskset runs trevanik in its own place: the same process.
    const [file, args] = this.cores
      ? ['/usr/bin/taskset', ['-c', this.cores.join(','), trevanikPath()]]
      : [trevanikPath(), []];
    const proc = startProcess(file, args, { cwd: this.dir, env, name: 'trevanik' });
    this.runs.push(proc);
    this.child = proc.child;
    this.exit = null;
    this.exited = proc.exited.then((exit) => {
      this.exit = exit;
      return exit;
    });
    const child = proc.child;
    try {
      const port = await waitFor(async () => {
        if (this.exit) return -1;
        for (const p of await listeningPorts(child.pid)) {
          if (await answers(`${this.scheme}://127.0.0.1:${p}/`)) return p;
        }
        return 0;
      }, { timeoutMs: readyTimeoutMs, intervalMs: 100, what: "trevanik's console to answer" });
      if (port < 0) throw new Error(`trevanik exited with ${this.exit.code ?? this.exit.signal}`);
      this.port = port;
    } catch (e) {
      if (!this.exit) child.kill('SIGKILL');
      await this.exited;
      throw new Error(`${e.message}\n--- trevanik output ---\n${this.output()}`);
    }
    this.url = `${this.scheme}://127.0.0.1:${this.port}/`;
  }

  output() {
    return this.runs.map((run) => run.output()).join('');
  }

  waitForOutput(pattern, { timeoutMs = 10000 } = {}) {
    const test = typeof pattern === 'string' ? (s) => s.includes(pattern) : (s) => pattern.test(s);
    return waitFor(() => test(this.output()), { timeoutMs, what: `trevanik to print ${pattern}` });
  }

  path(name) {
    return path.join(this.dir, name);
  }

  readText(name) {
    return fs.readFile(this.path(name), 'utf8');
  }

  async readJson(name) {
    return JSON.parse(await this.readText(name));
  }

  writeJson(name, value) {
    return fs.writeFile(this.path(name), asText(value));
  }

  // Ends the program and waits for it; the folder stays when keep is true.
  async halt(timeoutMs, keep) {
    const { code, signal, killed } = await this.runs.at(-1).end({ signal: 'SIGINT', timeoutMs });
    await this.exited;
    if (!keep) await fs.rm(this.dir, { recursive: true, force: true });
    if (killed) {
      throw new Error(`trevanik did not exit within ${timeoutMs} ms of SIGINT\n${this.output()}`);
    }
    return { code, signal, output: this.output() };
  }

  stop({ timeoutMs = 15000 } = {}) {
    return this.halt(timeoutMs, this.keepDir);
  }

  async restart({ timeoutMs = 15000, readyTimeoutMs = 20000 } = {}) {
    const exit = await this.halt(timeoutMs, true);
    if (exit.code !== 0) throw new Error(`trevanik exited with ${exit.code ?? exit.signal}`);
    this.config = merged(this.config, { webServer: { port: String(this.port) } });
    await fs.writeFile(this.path('config.json'), asText(this.config));
    await this.launch(readyTimeoutMs);
    return exit;
  }
}
