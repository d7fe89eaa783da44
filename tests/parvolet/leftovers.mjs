// What a page run leaves running, found through /proc.
//
// processesMentioning(text) -> [{ pid, command }, ...]
//   The live processes (zombies left out) whose command line or environment holds text: given
//   the temporary folder that runs were started with (their TMPDIR), every parvolet and every
//   browser process they started, which inherit it or name their profile inside it.
// descendants(pid) -> [pid, ...]
//   The processes below pid now, its children's children included.
// stillRunning(pids) -> [pid, ...]
//   Those of pids that are alive and no zombie.
import fs from 'node:fs';

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';  // gone meanwhile, or not ours to read
  }
}

function running(pid) {
  const stat = read(`/proc/${pid}/stat`);
  // The state follows the name, which is in parentheses and may hold any character.
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state !== '' && state !== 'Z';
}

export function processesMentioning(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    if (Number(pid) === process.pid) continue;
    const command = read(`/proc/${pid}/cmdline`).replaceAll('\0', ' ');
    if ((command.includes(text) || read(`/proc/${pid}/environ`).includes(text)) && running(pid)) {
      found.push({ pid: Number(pid), command: command.slice(0, 120) });
    }
  }
  return found;
}

export function descendants(pid) {
  const children = fs.readdirSync(`/proc/${pid}/task`, { withFileTypes: false })
    .flatMap((task) => read(`/proc/${pid}/task/${task}/children`).trim().split(/\s+/))
    .filter(Boolean).map(Number);
  return children.flatMap((child) => [child, ...descendantsOrNone(child)]);
}

function descendantsOrNone(pid) {
  try {
    return descendants(pid);
  } catch {
    return [];  // ended meanwhile
  }
}

export function stillRunning(pids) {
  return pids.filter(running);
}
