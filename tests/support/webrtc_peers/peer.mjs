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
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startProcess } from '../../browser/lib/process.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export function startPeer(kind, { whep, offerEdit, wrongFingerprint } = {}) {
  const args = [];
  if (whep) args.push('--whep', whep);
  if (offerEdit) args.push('--offer-edit', offerEdit);
  if (wrongFingerprint) args.push('--wrong-fingerprint');
  // Debian's own Python: that is where python3-aiortc is installed.
  const proc = kind === 'aiortc'
    ? startProcess('/usr/bin/python3', [path.join(HERE, 'aiortc_peer.py'), ...args],
      { input: true, stderr: 'inherit', name: kind })
    : startProcess(process.execPath, [path.join(HERE, 'chromium_peer.mjs'), ...args],
      { input: true, stderr: 'inherit', name: kind });
  const { child } = proc;
  const messages = [];
  let taken = 0;
  const waiters = new Set();
  let exited = null;
  proc.exited.then(({ code }) => {
    exited = code ?? 128;
    for (const w of waiters) w();
  });
  proc.onLine((line) => {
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
    next(type, { timeoutMs = 60000 } = {}) {
      return waitUntil(() => takeNext((m) => m.type === type), `"${type}"`, timeoutMs);
    },
    statsUntil(accept, { timeoutMs = 60000 } = {}) {
      return waitUntil(() => takeNext((m) => m.type === 'stats' && accept(m)), 'matching stats',
        timeoutMs);
    },
    send(message) {
      if (exited === null) child.stdin.write(`${JSON.stringify(message)}\n`);
    },
    async finish({ timeoutMs = 15000 } = {}) {
      const { code } = await proc.end({ input: '', timeoutMs });
      return code ?? 128;
    },
    kill() {
      child.kill('SIGKILL');
    },
  };
}
