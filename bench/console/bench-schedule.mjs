// The benchmark's schedule: 2,000 programs, 500 of them weekly (FULL; QUICK is a tenth of it, for
// the quick form). The weekly programs fill this week's days in quarter hours from 00:00 (one day
// each; 500 of them up to 18:00), the one-offs lie in the ten weeks after this one, and one
// one-off, "Bench move", lies today from 19:00 to 20:00 with the evening free around it for a
// drag.
const pad = (n) => String(n).padStart(2, '0');
const DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];

function item(id, title, timing) {
  return {
    id,
    title,
    enabled: true,
    general: { description: '', tags: [], classNames: [], textColor: '', backgroundColor: '', borderColor: '' },
    source: { name: id, inputKind: 'color_source_v3', uri: '', inputSettings: { color: 4278190335 }, transform: {} },
    behavior: { onEndAction: 'hide', preloadSeconds: 0 },
    timing,
  };
}

export const FULL = { total: 2000, weekly: 500 };
export const QUICK = { total: 200, weekly: 50 };
export const MOVE_TITLE = 'Bench move';

export function benchSchedule({ total, weekly } = FULL, now = new Date()) {
  const schedule = [];
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const none = { daysOfWeek: [], startRecur: '', endRecur: '' };
  schedule.push(item('bench-move', MOVE_TITLE, {
    start: new Date(today.getTime() + 19 * 3600000).toISOString(),
    end: new Date(today.getTime() + 20 * 3600000).toISOString(),
    isRecurring: false, recurrence: none,
  }));
  for (let i = 1; schedule.length < total - weekly; i++) {
    const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7 + (i % 70), i % 24, 0);
    schedule.push(item(`one-${i}`, `One-off ${i}`, {
      start: day.toISOString(), end: new Date(day.getTime() + 45 * 60000).toISOString(),
      isRecurring: false, recurrence: none,
    }));
  }
  for (let i = 0; i < weekly; i++) {
    const minutes = Math.floor(i / 7) * 15;
    const start = `${pad(Math.floor(minutes / 60))}:${pad(minutes % 60)}:00`;
    const end = `${pad(Math.floor((minutes + 15) / 60))}:${pad((minutes + 15) % 60)}:00`;
    schedule.push(item(`weekly-${i}`, `Weekly ${i}`, {
      start: `1970-01-01T${start}Z`, end: `1970-01-01T${end}Z`,
      isRecurring: true, recurrence: { daysOfWeek: [DAYS[i % 7]], startRecur: '', endRecur: '' },
    }));
  }
  return { version: '1.0', scheduleName: 'Schedule', schedule };
}
