// The test peers (aiortc_peer.py, chromium_peer.mjs) driven from Node tests: each POSTs its offer
// to a WHEP address itself and reports in JSON lines (see aiortc_peer.py for the messages).
//
// startPeer(kind, { whep, offerEdit, wrongFingerprint }) -> Peer
//   kind: 'aiortc' or 'chromium'; whep: the WHEP address ("http://127.0.0.1:8080/whep/");
//   offerEdit: payload types renumbered in the offer ("VP8=120,opus=109"); wrongFingerprint
//   (aiortc only): the offer names another certificate.
// Peer:
//   messages                 every message so far
//   next(type, { timeoutMs }) -> message   the next message of the type not yet taken
//   statsUntil(accept, { timeoutMs }) -> stats   the first later "stats" message accept() takes
//   send(message)            a command: { type: 'pli' } (aiortc only) or { type: 'close' }
//   finish({ timeoutMs }) -> exit code     closes its input and waits for the exit
//   kill()
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export function startPeer(kind, { whep, offerEdit, wrongFingerprint } = {}) {
  const args = [];
  if (whep) args.push('--whep', whep);
  if (offerEdit) args.push('--offer-edit', offerEdit);
  if (wrongFingerprint) args.push('--wrong-fingerprint');
  // Debian's own Python: that is where python3-aiortc is installed.
  const child = kind === 'aiortc'
    ? spawn('/usr/bin/python3', [path.join(HERE, 'aiortc_peer.py'), ...args],
      { stdio: ['pipe', 'pipe', 'inherit'] })
    : spawn(process.execPath, [path.join(HERE, 'chromium_peer.mjs'), ...args],
      { stdio: ['pipe', 'pipe', 'inherit'] });
  const messages = [];
  let taken = 0;
  const waiters = new Set();
  let exited = null;
  const exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = code ?? 128;
    resolve(exited);
    for (const w of waiters) w();
  }));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      messages.push(JSON.parse(line));
    } catch {
      return;
    }
    for (const w of waiters) w();
  });

  function waitUntil(find, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = find();
        if (found !== undefined) {
          cleanup();
          resolve(found);
        } else if (exited !== null) {
          cleanup();
          reject(new Error(`${kind} ended (${exited}) before ${what}; last: ${JSON.stringify(messages.at(-1))}`));
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`no ${what} from ${kind} within ${timeoutMs} ms; last: ${JSON.stringify(messages.at(-1))}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      waiters.add(check);
      check();
    });
  }

  function takeNext(accept) {
    while (taken < messages.length) {
      const m = messages[taken];
      taken += 1;
      if (accept(m)) return m;
    }
    return undefined;
  }

  return {
    messages,
    next(type, { timeoutMs = 20000 } = {}) {
      return waitUntil(() => takeNext((m) => m.type === type), `"${type}"`, timeoutMs);
    },
    statsUntil(accept, { timeoutMs = 20000 } = {}) {
      return waitUntil(() => takeNext((m) => m.type === 'stats' && accept(m)), 'matching stats',
        timeoutMs);
    },
    send(message) {
      if (exited === null) child.stdin.write(`${JSON.stringify(message)}\n`);
    },
    async finish({ timeoutMs = 15000 } = {}) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const code = await exitPromise;
      clearTimeout(timer);
      return code;
    },
    kill() {
      child.kill('SIGKILL');
    },
  };
}
