// Mapping time of the console's schedule conversions in Node, on FullCalendar's own data layer:
// a schedule of 2,000 programs (500 weekly; the quick form: 200, 50 weekly) imported into a week calendar and exported again.
// Run by hand: node bench/console/mapping_bench.mjs [--quick] [runs]
import { Calendar } from '@fullcalendar/core';
import timeGridPlugin from '@fullcalendar/timegrid';

import { exportSchedule, importSchedule } from '../../frontend/public/components/calendar/schedule-adapter.mjs';
import { beginBench } from '../support/bench.mjs';
import { FULL, QUICK, benchSchedule } from './bench-schedule.mjs';

const bench = beginBench('console mapping_bench');
const runs = Number(bench.args[0] || bench.pick(20, 2));
const size = bench.pick(FULL, QUICK);
const document = benchSchedule(size);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const imports = [];
const exports = [];
for (let i = 0; i < runs; i++) {
  const calendar = new Calendar({}, { plugins: [timeGridPlugin], initialView: 'timeGridWeek' });
  let t = performance.now();
  importSchedule(calendar, document);
  imports.push(performance.now() - t);
  t = performance.now();
  const out = exportSchedule(calendar);
  exports.push(performance.now() - t);
  if (out.schedule.length !== size.total) throw new Error(`exported ${out.schedule.length} programs`);
}
const f = (ms) => `${ms.toFixed(1)} ms`;
console.log(`schedule: ${size.total} programs (${size.weekly} weekly), ${runs} runs, median (min-max)`);
console.log(`  document -> events (import): ${f(median(imports))} (${f(Math.min(...imports))}-${f(Math.max(...imports))})`);
console.log(`  events -> document (export): ${f(median(exports))} (${f(Math.min(...exports))}-${f(Math.max(...exports))})`);
