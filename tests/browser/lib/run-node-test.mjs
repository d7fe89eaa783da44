// CTest's entry for Node tests: node run-node-test.mjs [--browser] <test file>
// Runs the file under Node's own test runner and exits with its code. With --browser the test
// needs Chromium: when it is missing the test is skipped (exit 77, CTest's SKIP_RETURN_CODE)
// with the reason on standard output.
import { spawn } from 'node:child_process';

import { chromiumAvailable, chromiumPath } from './chromium.mjs';

const SKIP = 77;
const args = process.argv.slice(2);
const browser = args[0] === '--browser';
const file = browser ? args[1] : args[0];
if (!file) {
  console.error('usage: node run-node-test.mjs [--browser] <test file>');
  process.exit(2);
}
if (browser && !chromiumAvailable()) {
  console.log(`SKIP: Chromium not found at ${chromiumPath()} (install the chromium package)`);
  process.exit(SKIP);
}
const child = spawn(process.execPath, ['--test', '--test-reporter=spec', file], { stdio: 'inherit' });
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
