// Debian's Chromium driven by playwright-core (never a browser that a tool downloads).
//
// chromiumPath()        the browser: CHROMIUM from the environment, else /usr/bin/chromium
// chromiumAvailable()   whether that file exists and is executable
// CHROMIUM_ARGS         the flags every launch gets (headless-safe, no background traffic)
// launchChromium({ args = [] }) -> Promise<Browser>
//   A headless playwright Browser on chromiumPath() with CHROMIUM_ARGS plus args; playwright keeps
//   its own temporary profile folder.
// openPage(browser, url, { httpCredentials, viewport = 1280x800, ignoreHTTPSErrors, fixedTime,
//                          drivenClock }) -> Promise<{ context, page, errors }>
//   A new context and page at url (waits for the load event). errors collects the page's uncaught
//   exceptions and console.error lines as texts, for tests that check a page stayed clean.
//   fixedTime (a Date): the page's clock stands at that instant from the start (its timers run).
//   drivenClock: the page's timers run on playwright's clock from the start, so that the test can
//   pause it and decide when each timer fires (page.clock.pauseAt, runFor); it flows until then.
// pauseClock(page)
//   Stops a driven clock (see openPage) a second ahead of where it stands, firing what falls due
//   on the way; from then on the page's timers fire only when the test moves the clock on.
// outputDir() -> path
//   The folder for files a test leaves for people (screenshots): TREVANIK_TEST_OUTPUT, which CMake
//   sets per test, else a folder under the system's temporary folder; created when missing.
// screenshot(page, name) -> Promise<path>
//   Saves a PNG of the page's viewport as <outputDir>/<name>.png.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function chromiumPath() {
  return process.env.CHROMIUM || '/usr/bin/chromium';
}

export function chromiumAvailable() {
  try {
    fs.accessSync(chromiumPath(), fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function launchChromium({ args = [] } = {}) {
  return chromium.launch({ executablePath: chromiumPath(), args: [...CHROMIUM_ARGS, ...args] });
}

export async function openPage(browser, url, {
  httpCredentials, viewport = { width: 1280, height: 800 }, ignoreHTTPSErrors = false, fixedTime,
  drivenClock = false,
} = {}) {
  const context = await browser.newContext({ httpCredentials, viewport, ignoreHTTPSErrors });
  const page = await context.newPage();
  if (fixedTime) await page.clock.setFixedTime(fixedTime);
  if (drivenClock) await page.clock.install();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  await page.goto(url, { waitUntil: 'load' });
  return { context, page, errors };
}

export async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      // The clock flowed past that instant before the pause arrived (a slow machine): again.
      if (!/fast-forward to the past/.test(e.message)) throw e;
    }
  }
}

export function outputDir() {
  const dir = process.env.TREVANIK_TEST_OUTPUT || path.join(os.tmpdir(), 'trevanik-test-output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  const file = path.join(outputDir(), `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}
