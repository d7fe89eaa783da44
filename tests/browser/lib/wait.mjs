// Waiting in tests: for an event, with a deadline, never for a fixed time that stands for one.
//
// waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' }) -> value
//   Calls check (may be async) until it returns a truthy value and resolves with that value;
//   rejects with "timed out after N ms waiting for <what>" (plus the last error check threw).
// within(promise, timeoutMs, what) -> the promise's value
//   The promise's value, or a rejection "timed out after N ms waiting for <what>".
// holdsFor(ms, check, what) -> undefined
//   For "nothing more happens" checks only, after the behaviour itself has been seen: calls check
//   throughout ms and rejects at once when it returns false ("<what> no longer held after N ms").
//   The caller states the short time in what it asks for (e.g. "no second DELETE within 300 ms").

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      lastError = undefined;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() >= deadline) {
      const cause = lastError ? ` (last error: ${lastError.message})` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${cause}`);
    }
    await sleep(intervalMs);
  }
}

export async function within(promise, timeoutMs, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export async function holdsFor(ms, check, what, { intervalMs = 50 } = {}) {
  const start = Date.now();
  for (;;) {
    if (!(await check())) throw new Error(`${what}: no longer held after ${Date.now() - start} ms`);
    if (Date.now() - start >= ms) return;
    await sleep(Math.min(intervalMs, ms - (Date.now() - start) + 1));
  }
}
