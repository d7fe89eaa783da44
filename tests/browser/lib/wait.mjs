// Polling helpers for tests that watch processes and files from outside.
//
// waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' }) -> value
//   Calls check (may be async) until it returns a truthy value and resolves with that value;
//   rejects with "timed out after N ms waiting for <what>" (plus the last error check threw).
// sleep(ms) -> Promise that resolves after ms.

export function sleep(ms) {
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
