// The programs that tests start (trevanik, the fake OBS, parvolet, test peers, ffmpeg), started and
// ended in one way. Every started process is killed when the Node process exits, should a test
// forget to end it.
//
// startProcess(file, args, { cwd, env, input = false, stderr = 'pipe', name }) -> Running
//   Starts file with args (no shell). input: standard input is a pipe (write to child.stdin),
//   else it is closed. stderr 'inherit' passes standard error through instead of collecting it.
//   name: how messages call the program (default: the file's base name).
// Running:
//   child, name
//   output()              standard output and error so far, interleaved as received
//   stdout(), stderr()    each of them alone
//   onLine(callback)      calls callback(line) for every line of standard output from now on
//   exit                  null while it runs; then { code, signal }, or { code: null, signal: null,
//                         error } when it could not be started
//   exited                a promise of exit
//   end({ signal = 'SIGINT', input, timeoutMs = 15000 }) -> Promise<{ code, signal, killed }>
//                         asks it to end (writes input and closes standard input when input is
//                         given, else sends signal) and waits; SIGKILL after timeoutMs, and then
//                         killed is true
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

export function startProcess(file, args = [], {
  cwd, env, input = false, stderr = 'pipe', name = path.basename(file),
} = {}) {
  const child = spawn(file, args, { cwd, env, stdio: [input ? 'pipe' : 'ignore', 'pipe', stderr] });
  running.add(child);
  const chunks = [];
  const out = [];
  const err = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    chunks.push(chunk);
    out.push(chunk);
  });
  if (child.stderr) {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      chunks.push(chunk);
      err.push(chunk);
    });
  }
  // A program that could not start gives no answer to what its input asks.
  child.stdin?.on('error', () => {});

  const proc = {
    child,
    name,
    exit: null,
    output: () => chunks.join(''),
    stdout: () => out.join(''),
    stderr: () => err.join(''),
    onLine(callback) {
      readline.createInterface({ input: child.stdout }).on('line', callback);
    },
    async end({ signal = 'SIGINT', input: last, timeoutMs = 15000 } = {}) {
      if (!proc.exit) {
        if (last !== undefined) child.stdin.end(last);
        else child.kill(signal);
      }
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, null); });
      const exit = await Promise.race([proc.exited, late]);
      clearTimeout(timer);
      if (exit) return { ...exit, killed: false };
      child.kill('SIGKILL');
      return { ...(await proc.exited), killed: true };
    },
  };
  proc.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => {
      chunks.push(`cannot start ${file}: ${error.message}\n`);
      err.push(`cannot start ${file}: ${error.message}\n`);
      resolve({ code: null, signal: null, error });
    });
  }).then((exit) => {
    running.delete(child);
    proc.exit = exit;
    return exit;
  });
  return proc;
}
