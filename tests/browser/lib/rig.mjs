// The usual browser-test rig in one call: the fake OBS, trevanik connected to it, and Chromium.
//
// startRig({ obs = {}, config = {}, schedule, files, env }) -> Promise<Rig>
//   obs: options of startFakeObs; config: overrides of trevanikConfig (the OBS port is filled in);
//   schedule, files, env: as for startTrevanik.
// Rig: { obs, trevanik, browser, stop() }
//   stop() closes the browser, stops trevanik and the fake (each that started) and rejects when
//   trevanik did not exit with code 0, with its output.
import { launchChromium } from './chromium.mjs';
import { startFakeObs } from './fake-obs.mjs';
import { startTrevanik, trevanikConfig } from './trevanik.mjs';

export async function startRig({ obs: obsOptions = {}, config = {}, schedule, files, env } = {}) {
  const rig = { obs: null, trevanik: null, browser: null };
  rig.stop = async () => {
    await rig.browser?.close();
    const exit = await rig.trevanik?.stop();
    await rig.obs?.stop();
    if (exit && exit.code !== 0) {
      throw new Error(`trevanik exited with ${exit.code ?? exit.signal}\n${exit.output}`);
    }
  };
  try {
    rig.obs = await startFakeObs(obsOptions);
    rig.trevanik = await startTrevanik({
      config: trevanikConfig({ ...config, obs: { ...config.obs, port: rig.obs.port } }),
      schedule, files, env,
    });
    rig.browser = await launchChromium();
  } catch (e) {
    await rig.stop().catch(() => {});
    throw e;
  }
  return rig;
}
