// The console in Chromium with a schedule of 2,000 programs (500 weekly; the quick form: 200), served by the real
// trevanik: how long the editor's week view takes to build, import and draw the schedule, and how
// long a drag-and-commit takes (drop until the calendar is redrawn from the new working copy, then
// "Commit to Server" until the message leaves the page).
// Run by hand after a build: node bench/console/browser_bench.mjs [--quick] [runs]
// (TREVANIK_BINARY and FAKE_OBS_SERVER default to the programs in build/; CHROMIUM names the
// browser, /usr/bin/chromium by default).
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromiumAvailable, chromiumPath, launchChromium } from '../../tests/browser/lib/chromium.mjs';
import { EDITOR, showView, waitForLight, waitForLog } from '../../tests/browser/lib/console-page.mjs';
import { startFakeObs } from '../../tests/browser/lib/fake-obs.mjs';
import { localDate } from '../../tests/browser/lib/schedule.mjs';
import { startTrevanik, trevanikConfig } from '../../tests/browser/lib/trevanik.mjs';
import { within } from '../../tests/browser/lib/wait.mjs';
import { beginBench, skipBench } from '../support/bench.mjs';
import { FULL, MOVE_TITLE, QUICK, benchSchedule } from './bench-schedule.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
process.env.TREVANIK_BINARY ||= path.join(root, 'build/main/trevanik');
process.env.FAKE_OBS_SERVER ||= path.join(root, 'build/tests/support/fake_obs/fake_obs_server');
const bench = beginBench('console browser_bench');
if (!chromiumAvailable()) skipBench(`no Chromium at ${chromiumPath()} (scripts/setup.sh installs it)`);
const runs = Number(bench.args[0] || bench.pick(5, 1));
const size = bench.pick(FULL, QUICK);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const f = (ms) => `${ms.toFixed(0)} ms`;
const summary = (values) => `${f(median(values))} (${f(Math.min(...values))}-${f(Math.max(...values))})`;

// Builds a fresh editor calendar over the page with the schedule as its working copy and waits
// until the browser has painted it.
function renderWeekView(page) {
  return page.evaluate(async () => {
    const { initEditorCalendar } = await import('/components/calendar/calendar-editor.mjs');
    const { AppState, createAppState } = await import('/shared/app-state.mjs');
    const store = createAppState({ emit: () => {} });
    store.setSchedule(AppState.getState().schedule);
    const host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:56px;width:100vw;height:calc(100vh - 56px);z-index:50;background:#1e293b';
    document.body.appendChild(host);
    const t0 = performance.now();
    const calendar = initEditorCalendar(host, store);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const ms = performance.now() - t0;
    const drawn = host.querySelectorAll('.fc-event').length;
    calendar.destroy();
    host.remove();
    return { ms, drawn };
  });
}

async function centreOf(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + 5 };
}

// Drags "Bench move" to the given hour today and commits; returns the two times.
async function dragAndCommit(page, hour) {
  const event = page.locator(`${EDITOR} .fc-timegrid-event`)
    .filter({ has: page.locator('.fc-event-title', { hasText: MOVE_TITLE }) }).first();
  const time = `${String(hour).padStart(2, '0')}:00:00`;
  const row = page.locator(`${EDITOR} td.fc-timegrid-slot-lane[data-time="${time}"]`);
  await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  const from = await centreOf(event);
  const column = await page.locator(`${EDITOR} td.fc-timegrid-col[data-date="${localDate(new Date())}"]`).boundingBox();
  const to = { x: column.x + column.width / 2, y: (await row.boundingBox()).y + 5 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x, from.y + 8, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 12 });

  let t = performance.now();
  await page.mouse.up();
  await page.waitForFunction(({ title, start }) => [...document.querySelectorAll('#editor-calendar .fc-timegrid-event')]
    .some((e) => e.querySelector('.fc-event-title')?.textContent === title
      && e.querySelector('.fc-event-time')?.textContent.startsWith(start)), { title: MOVE_TITLE, start: time }, { polling: 'raf' });
  const redrawn = performance.now() - t;

  // Until the server's message limit is raised, a commit this large ends the connection; the page
  // reconnects within five seconds.
  await waitForLight(page, 'server', 'green', 'Server: Connected', { timeoutMs: 15000 });
  await page.click(`${EDITOR} .fc-menu-button`);
  const item = page.locator('.schedule-menu:not([hidden]) .schedule-menu-item', { hasText: 'Commit to Server' });
  await item.waitFor();
  t = performance.now();
  await Promise.all([
    within(new Promise((resolve) => page.socket.once('framesent', resolve)), 10000, 'the commit to be sent'),
    item.click(),
  ]);
  return { redrawn, committed: performance.now() - t };
}

const obs = await startFakeObs();
const trevanik = await startTrevanik({ config: trevanikConfig({ obs: { port: obs.port } }), schedule: benchSchedule(size) });
const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on('websocket', (ws) => { page.socket = ws; });
  await page.goto(trevanik.url);
  await waitForLog(page, `Schedule loaded (${size.total} events)`, { timeoutMs: 30000 });

  const renders = [];
  let drawn = 0;
  for (let i = 0; i < runs; i++) {
    const result = await renderWeekView(page);
    renders.push(result.ms);
    drawn = result.drawn;
  }

  page.on('dialog', (dialog) => dialog.accept());
  await showView(page, 'editor');
  const drops = [];
  const commits = [];
  for (let i = 0; i < runs; i++) {
    const { redrawn, committed } = await dragAndCommit(page, i % 2 === 0 ? 21 : 19);
    drops.push(redrawn);
    commits.push(committed);
  }
  const totals = drops.map((d, i) => d + commits[i]);
  const answer = await Promise.race([
    waitForLog(page, /Commit refused by server: .*$/, { timeoutMs: 3000 }).then((l) => l.replace(/^\[[^\]]*\] /, '')),
    waitForLog(page, 'Disconnected from server, reconnecting...', { timeoutMs: 3000 })
      .then(() => 'the server closed the connection (message over its size limit)'),
  ]).catch(() => 'accepted');

  console.log(`schedule: ${size.total} programs (${size.weekly} weekly); Chromium at 1280x800; ${runs} runs, median (min-max)`);
  console.log(`  week view build + import + draw: ${summary(renders)} (${drawn} events drawn)`);
  console.log(`  drop -> calendar redrawn from the new working copy: ${summary(drops)}`);
  console.log(`  click on "Commit to Server" -> message sent: ${summary(commits)}`);
  console.log(`  drag-and-commit in all: ${summary(totals)}`);
  console.log(`  the server's answer to the last commit: ${answer}`);
} finally {
  await browser.close();
  await trevanik.stop();
  await obs.stop();
}
