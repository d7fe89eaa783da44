// Cores kept busy, for tests of what must hold on a loaded machine: a program pinned to a core
// beside a busy loop there gets at most half of it.
//
// allowedCores() -> [core number, ...]
//   The cores this process may run on (its affinity), in order.
// busyLoops(cores) -> { stop() }
//   One endless loop pinned to each of cores; stop() ends them. They are killed when the Node
//   process exits, should a test forget stop().
// pinnedCommand(cores, file, args) -> [file, args]
//   The command that runs file with args on cores only (taskset), for startProcess.
// pinProcess(pid, cores) -> Promise
//   Moves a running process, every thread of it, onto cores; what it starts later goes there too.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';

import { startProcess } from './process.mjs';

export function allowedCores() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const list = /^Cpus_allowed_list:\s*(\S+)$/m.exec(status)[1];
  const cores = [];
  for (const range of list.split(',')) {
    const [first, last = first] = range.split('-').map(Number);
    for (let core = first; core <= last; core++) cores.push(core);
  }
  return cores;
}

export function busyLoops(cores) {
  const loops = cores.map((core) => startProcess('/usr/bin/taskset',
    ['-c', String(core), '/bin/sh', '-c', 'while :; do :; done'], { name: `busy loop on ${core}` }));
  return {
    async stop() {
      await Promise.all(loops.map((loop) => loop.end({ signal: 'SIGKILL' })));
    },
  };
}

export function pinnedCommand(cores, file, args) {
  return ['/usr/bin/taskset', ['-c', cores.join(','), file, ...args]];
}

export async function pinProcess(pid, cores) {
  await promisify(execFile)('/usr/bin/taskset', ['-a', '-p', '-c', cores.join(','), String(pid)]);
}
