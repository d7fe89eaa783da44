// The cookie-consent script that parvolet runs in every loaded page, in headless Chromium with
// a fake clock: when it finds a banner, how it picks the button, and what it must never click.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { launchChromium } from '../browser/lib/chromium.mjs';

const script = fs.readFileSync(
  new URL('../../parvolet/browser/cookie_consent.js', import.meta.url), 'utf8');

const PAGE_HEAD = `<!doctype html><meta charset="utf-8">
<script>window.clicked = []; function record(what) { window.clicked.push(what); }</script>`;

// A consent layer above the page, as consent tools draw it.
const MODAL_BANNER = `<div style="position:fixed; z-index:2000; left:0; right:0; bottom:0;
  background:#fff"><p>We use cookies to improve your experience.</p>
  <button onclick="record('reject')">Reject all</button>
  <button onclick="record('accept')">Accept all</button></div>`;

function later(html, ms) {
  return `<script>setTimeout(() => document.body.insertAdjacentHTML('beforeend',
    ${JSON.stringify(html)}), ${ms});</script>`;
}

// An ordinary page: links and buttons whose words only look like accepting ones.
const ORDINARY = `<header class="hero-banner"><a href="#" onclick="record('book')">Book now</a>
  <a href="#" onclick="record('facebook')">Facebook</a></header>
  <main><a href="#" onclick="record('policy')">Cookie policy</a>
  <a href="#" onclick="record('continue')">Continue reading</a>
  <button onclick="record('disagree')">I disagree</button></main>`;

// Where the page's clock starts; it is paused a minute on (long before real time gets there),
// before any page exists to see it.
const START = Date.UTC(2026, 0, 1);

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

// Loads `body` at `url`, runs the script after the load as parvolet does, lets `runMs` of fake
// time pass and returns the script's console lines and what was clicked. The page's clock stands
// still from before the load until runFor: the page's own timers and the script's polls start at
// the same instant, however long a busy machine takes between the load and the script.
async function runScript(body, { url = 'http://consent.test/', runMs = 31000 } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const lines = [];
  page.on('console', (message) => {
    if (message.text().startsWith('[parvolet]')) lines.push(message.text());
  });
  await page.route('**/*', (route) =>
    route.fulfill({ contentType: 'text/html', body: PAGE_HEAD + '<body>' + body }));
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + 60000);
  await page.goto(url);
  await page.evaluate(script);
  await page.clock.runFor(runMs);
  const clicked = await page.evaluate(() => window.clicked);
  await context.close();
  return { lines, clicked };
}

// `expected` appear in `lines` in this order (each as the start of a line).
function assertInOrder(lines, expected) {
  let at = 0;
  for (const line of expected) {
    const found = lines.findIndex((candidate, i) => i >= at && candidate.startsWith(line));
    assert.notEqual(found, -1, `missing "${line}" in order in:\n${lines.join('\n')}`);
    at = found + 1;
  }
}

const CLICK_ACCEPT = '[parvolet] ✓ Clicking consent button: Accept all (Reason: keyword match )';
const POLLING = '[parvolet] Starting active polling (500ms intervals for 10 seconds)...';
const SWITCHING = '[parvolet] Polling complete. Switching to passive MutationObserver...';
const WATCHING = '[parvolet] MutationObserver active...';
const TIMEOUT = '[parvolet] Cookie consent detection timeout (30s)';

const cases = [
  {
    name: 'a banner there at load is accepted at once, its reject button skipped',
    body: MODAL_BANNER,
    clicked: ['accept'],
    lines: ['[parvolet] Cookie consent killer v2 initializing...',
      '[parvolet] Found modal container with z-index: 2000', CLICK_ACCEPT,
      '[parvolet] Cookie consent handled immediately'],
  },
  {
    name: 'a banner appearing after 2.8 s is found by the sixth poll',
    body: later(MODAL_BANNER, 2800),
    clicked: ['accept'],
    lines: [POLLING, CLICK_ACCEPT, '[parvolet] Cookie consent handled via polling (attempt 6)'],
  },
  {
    name: 'a banner appearing after 15 s is found by the watcher',
    body: later(MODAL_BANNER, 15000),
    clicked: ['accept'],
    lines: [POLLING, SWITCHING, WATCHING, CLICK_ACCEPT,
      '[parvolet] Cookie consent handled via MutationObserver', TIMEOUT],
  },
  {
    name: 'an ordinary page without a banner is never clicked',
    body: ORDINARY,
    clicked: [],
    lines: [POLLING, SWITCHING, WATCHING, TIMEOUT],
  },
  {
    name: 'a consent box in the page: settings and mixed texts skipped, OK clicked',
    body: `${ORDINARY}<div id="cookie-notice">
      <a href="#" onclick="record('settings')">Cookie settings</a>
      <button onclick="record('mixed')">Accept or reject</button>
      <button onclick="record('ok')">OK</button></div>`,
    clicked: ['ok'],
    lines: ['[parvolet] ✓ Clicking consent button: OK (Reason: container search )',
      '[parvolet] Cookie consent handled immediately'],
  },
  {
    name: 'a layer at z-index 1000 is not a modal',
    body: `<div style="position:fixed; z-index:1000; top:0">
      <button onclick="record('layer')">Accept</button></div>`,
    clicked: [],
    lines: [TIMEOUT],
  },
  {
    name: 'a fixed layer at z-index 1001 is one',
    body: `<div style="position:fixed; z-index:1001; top:0">
      <button onclick="record('layer')">Accept</button></div>`,
    clicked: ['layer'],
    lines: ['[parvolet] Found modal container with z-index: 1001',
      '[parvolet] Cookie consent handled immediately'],
  },
  {
    name: 'an invisible accept button is skipped for a visible one',
    body: `<div class="consent-box"><button style="display:none"
      onclick="record('hidden')">Accept</button>
      <button onclick="record('shown')">Agree</button></div>`,
    clicked: ['shown'],
    lines: ['[parvolet] ✓ Clicking consent button: Agree (Reason: container search )'],
  },
  {
    name: "the video site's own consent button is clicked whatever its words",
    url: 'https://www.youtube.com/watch?v=x',
    body: `<button class="ytp-consent-button-modern" onclick="record('site')">Ja, weiter</button>`,
    clicked: ['site'],
    lines: ['[parvolet] YouTube detectado. Intentando selectores específicos...',
      '[parvolet] ✓ Clicking consent button: Ja, weiter (Reason: YouTube-specific selector: ' +
        'button.ytp-consent-button-modern )',
      '[parvolet] Cookie consent handled immediately'],
  },
];

for (const item of cases) {
  test(item.name, async () => {
    const { lines, clicked } = await runScript(item.body, { url: item.url });
    assert.deepEqual(clicked, item.clicked, lines.join('\n'));
    assertInOrder(lines, item.lines);
    if (item.clicked.length === 0) {
      assert.ok(!lines.some((line) => line.includes('✓ Clicking')), lines.join('\n'));
    }
  });
}

test('the script leaves no global names behind', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route('**/*', (route) => route.fulfill({ contentType: 'text/html', body: ORDINARY }));
  await page.goto('http://consent.test/');
  const before = await page.evaluate(() => Object.keys(window).length);
  await page.evaluate(script);
  assert.equal(await page.evaluate(() => Object.keys(window).length), before);
  await context.close();
});
