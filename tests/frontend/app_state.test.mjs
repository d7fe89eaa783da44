// The page's store: editor status texts, listeners, and how schedules from the server meet the
// editor's working copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createAppState } from '../../frontend/public/shared/app-state.mjs';

function recorded() {
  const emitted = [];
  const store = createAppState({ emit: (name, detail) => emitted.push({ name, detail }) });
  const paths = [];
  store.subscribe((path) => paths.push(path));
  return { store, paths, emitted };
}

const doc = (title) => ({ version: '1.0', scheduleName: 'Schedule', schedule: [{ id: 'a', title }] });

test('editor status text and state', () => {
  for (const [dirty, count, status, text] of [
    [false, 0, 'clean', 'Synced'],
    [false, 7, 'clean', 'Synced'],
    [true, 1, 'dirty', '1 unsaved change'],
    [true, 2, 'dirty', '2 unsaved changes'],
    [true, 0, 'dirty', 'Unsaved changes'],
  ]) {
    const { store } = recorded();
    store.setEditorDirty(dirty, count);
    assert.deepEqual(store.getState().editor, { isDirty: dirty, changeCount: count, status, statusText: text });
  }
  const { store } = recorded();
  store.setEditorDirty(true);
  assert.equal(store.getState().editor.statusText, 'Unsaved changes', 'the count defaults to 0');
});

test('listeners run in order, a failing one is reported and the rest still run', (t) => {
  const store = createAppState({ emit: () => {} });
  const calls = [];
  const printed = t.mock.method(console, 'error', () => {});
  store.subscribe((path) => calls.push(`first ${path}`));
  store.subscribe(() => { throw new Error('broken listener'); });
  const remove = store.subscribe((path, state) => calls.push(`third ${path} ${state.preview.status}`));
  store.setPreviewStatus('connecting');
  assert.deepEqual(calls, ['first preview', 'third preview connecting']);
  assert.equal(printed.mock.calls[0].arguments[0], 'Error in state listener:');
  remove();
  store.setPreviewStatus('connected');
  assert.deepEqual(calls.slice(2), ['first preview']);
});

test('the preview status the server reported outlives the player\'s own progress', () => {
  const { store } = recorded();
  assert.equal(store.getState().preview.reportedStatus, 'unavailable');
  for (const [status, fromServer, reportedStatus] of [
    ['available', true, 'available'],
    ['connecting', false, 'available'],
    ['connected', false, 'available'],
    ['unavailable', false, 'available'],
    ['unknown', true, 'unknown'],
  ]) {
    store.setPreviewStatus(status, { fromServer });
    assert.equal(store.getState().preview.reportedStatus, reportedStatus, status);
  }
});

test('a schedule from the server never overwrites unsaved work unless forced', () => {
  const cases = [
    { name: 'first schedule', dirty: false, haveCopy: false, options: {},
      replaced: true, paths: ['workingSchedule', 'schedule'], confirm: false },
    { name: 'clean editor', dirty: false, haveCopy: true, options: {},
      replaced: true, paths: ['workingSchedule', 'schedule'], confirm: false },
    { name: 'automatic reply while dirty', dirty: true, haveCopy: true, options: {},
      replaced: false, paths: ['schedule'], confirm: false },
    { name: 'asked for while dirty', dirty: true, haveCopy: true, options: { fromUser: true },
      replaced: false, paths: ['schedule'], confirm: true },
    { name: 'confirmed while dirty', dirty: true, haveCopy: true, options: { force: true },
      replaced: true, paths: ['workingSchedule', 'editor', 'schedule'], confirm: false },
  ];
  for (const c of cases) {
    const { store, paths, emitted } = recorded();
    const working = doc('working');
    if (c.haveCopy) store.setWorkingSchedule(working);
    store.setEditorDirty(c.dirty, c.dirty ? 3 : 0);
    paths.length = 0;
    const incoming = doc('server');
    store.setSchedule(incoming, c.options);
    const state = store.getState();
    assert.equal(state.schedule, incoming, c.name);
    assert.deepEqual(paths, c.paths, c.name);
    if (c.replaced) {
      assert.deepEqual(state.workingSchedule, incoming, c.name);
      assert.notEqual(state.workingSchedule, incoming, `${c.name}: a copy, not the same object`);
      assert.equal(state.editor.isDirty, false, c.name);
    } else {
      assert.equal(state.workingSchedule, working, c.name);
      assert.deepEqual(state.editor, { isDirty: true, changeCount: 3, status: 'dirty', statusText: '3 unsaved changes' }, c.name);
    }
    assert.deepEqual(emitted, c.confirm ? [{ name: 'schedule:confirmLoad', detail: { schedule: incoming } }] : [], c.name);
  }
});

test('the working copy is compared with the server\'s schedule', () => {
  const { store, paths } = recorded();
  store.setSchedule(doc('server'));
  paths.length = 0;
  store.setWorkingSchedule(doc('changed'));
  assert.deepEqual(paths, ['editor', 'workingSchedule']);
  assert.equal(store.getState().editor.statusText, '1 unsaved change');
  store.setWorkingSchedule(doc('server'));
  assert.equal(store.getState().editor.statusText, 'Synced');
});

test('OBS keeps the last version it was given; preview availability follows its status', () => {
  const { store } = recorded();
  store.setOBSStatus(true, { version: '30.1.2' });
  store.setOBSStatus(false);
  store.setOBSStatus(true, { version: '' });
  assert.deepEqual(store.getState().obs, { connected: true, version: '30.1.2', status: 'connected' });
  for (const [status, available] of [['available', true], ['connected', true], ['connecting', false],
    ['unavailable', false], ['unknown', false]]) {
    store.setPreviewStatus(status);
    const { preview } = store.getState();
    assert.deepEqual({ status: preview.status, available: preview.available }, { status, available });
  }
});
