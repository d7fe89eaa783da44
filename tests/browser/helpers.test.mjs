// The shared test rig itself: the real trevanik in a temporary folder against the fake OBS
// program, OBS going away and coming back, and the fake's refusals.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { fakeObsPath, startFakeObs } from './lib/fake-obs.mjs';
import { startTrevanik, trevanikConfig } from './lib/trevanik.mjs';
import { waitFor } from './lib/wait.mjs';

test('trevanik follows the fake OBS as it goes away and comes back, and stops cleanly', async () => {
  const obs = await startFakeObs({ password: 'secret words' });
  const trevanik = await startTrevanik({
    config: trevanikConfig({ obs: { port: obs.port, password: 'secret words' } }),
  });
  try {
    await waitFor(async () => (await obs.identified()) === 1, { what: 'trevanik to identify' });
    await trevanik.waitForOutput('Successfully connected to OBS.');
    assert.ok((await obs.requests()).some((r) => r.type === 'GetVersion'));

    await obs.drop();
    assert.equal(await obs.identified(), 0);
    await trevanik.waitForOutput('Disconnecting from OBS');

    await obs.clearRequests();
    await obs.back();
    await waitFor(async () => (await obs.identified()) === 1, { what: 'trevanik to come back' });
    const again = await obs.waitForRequest('GetVersion');
    assert.equal(again.connection, 2);
  } finally {
    const exit = await trevanik.stop();
    await obs.stop();
    assert.equal(exit.code, 0, exit.output);
  }
  await assert.rejects(fs.access(trevanik.dir), 'the working folder is removed');
});

test('the fake OBS program refuses a bad command line and answers unknown commands with an error', async () => {
  for (const args of [['--port', 'x'], ['--port', '70000'], ['--scene'], ['--bogus']]) {
    const run = promisify(execFile)(fakeObsPath(), args);
    await assert.rejects(run, (e) => e.code === 2 && /usage: fake_obs_server/.test(e.stderr),
      args.join(' '));
  }
  const obs = await startFakeObs({ scenes: ['A', 'B'], virtualCam: true });
  try {
    assert.deepEqual(await obs.scenes(), ['A', 'B']);
    await assert.rejects(obs.command('fly away'), /unknown command "fly"/);
    await assert.rejects(obs.command('vcam maybe'), /vcam takes on or off/);
    assert.deepEqual(await obs.items('A'), []);
  } finally {
    assert.equal(await obs.stop(), 0);
  }
});
