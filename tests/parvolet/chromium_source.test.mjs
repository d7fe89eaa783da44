// parvolet with the real browser engine (Debian's Chromium) on fixture pages served here on
// loopback: the HLS it writes plays in hls.js, the first pictures of a page with sound show its
// whole view, a consent banner is accepted, a reload starts a new part, an error page still
// counts as loaded (its silence filling the sound track), a page that cannot load fails the run
// at its first load or later, a machine without the X server runs pages headless with their
// sound, an interrupt leaves no Chromium process and no profile behind, the profile of a run that
// was killed outright is removed by the next run, and a temporary folder of a long path leaves the
// browser no socket path too long.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { allowedCores, busyLoops, pinnedCommand } from '../browser/lib/busy-cores.mjs';
import { launchChromium } from '../browser/lib/chromium.mjs';
import { startProcess } from '../browser/lib/process.mjs';
import { waitFor, within } from '../browser/lib/wait.mjs';

import { animatedPage, BANDS, bandsPage, STILL_PAGE } from './fixture_pages.mjs';

const parvolet = process.env.PARVOLET_BINARY;
const hlsJs = createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js');

const ANIMATED = animatedPage();

const CONSENT = `<!doctype html><title>consent</title><body><h1>News of the day</h1>
<div style="position:fixed; z-index:5000; left:0; right:0; bottom:0; background:#eee">
<p>We use cookies.</p><button>Reject all</button>
<button onclick="fetch('/accepted')">Accept all</button></div>`;

const RELOADING = `<!doctype html><title>reloading</title><body><h1>Reloads once</h1><script>
if (!sessionStorage.getItem('reloaded')) {
  sessionStorage.setItem('reloaded', 'yes');
  setTimeout(() => location.reload(), 1500);
}
</script>`;

const PLAYER = `<!doctype html><video id="v" muted></video><script src="/hls.min.js"></script>`;

const ONE_COLOUR = [17, 34, 51];
const ONE_COLOUR_PAGE = `<!doctype html><title>one colour</title>
<style>html, body { margin: 0; height: 100%; background: rgb(${ONE_COLOUR}) }</style>`;


// A page that goes elsewhere a moment after it has loaded.
const leavingFor = (address) => `<!doctype html><title>leaving</title><body><h1>Leaving</h1>
<script>setTimeout(() => { location.href = '${address}'; }, 1500);</script>`;

// A page that reloads itself a moment after it has loaded, and whose server then drops the
// connection unanswered (each run asks with its own query).
const FAILS_ON_RELOAD = '/fails-on-reload';
const RELOADS = `<!doctype html><title>reloads</title><body><h1>Reloads</h1>
<script>setTimeout(() => location.reload(), 1500);</script>`;
const reloadRequests = new Map();

// The fixture pages, the player page with hls.js and the output folder under /media/.
let server;
let base;
let mediaDir = '';
const accepted = [];
before(async () => {
  server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const pages = { '/animated': ANIMATED, '/consent': CONSENT, '/reload': RELOADING,
      '/player': PLAYER, '/bands': bandsPage(), '/still': STILL_PAGE, '/one-colour': ONE_COLOUR_PAGE,
      '/leaves-for-refused': leavingFor('http://127.0.0.1:9/'),
      '/leaves-for-nowhere': leavingFor('http://parvolet-test.invalid/') };
    if (url.pathname === FAILS_ON_RELOAD) {
      const seen = reloadRequests.get(url.search) ?? 0;
      reloadRequests.set(url.search, seen + 1);
      if (seen > 0) {
        request.socket.destroy();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(RELOADS);
    } else if (pages[url.pathname]) {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(pages[url.pathname]);
    } else if (url.pathname === '/accepted') {
      accepted.push(Date.now());
      response.end('thanks');
    } else if (url.pathname === '/hls.min.js') {
      response.writeHead(200, { 'Content-Type': 'application/javascript' });
      response.end(fs.readFileSync(hlsJs));
    } else if (url.pathname.startsWith('/media/')) {
      fs.readFile(path.join(mediaDir, path.basename(url.pathname)), (error, data) => {
        response.writeHead(error ? 404 : 200);
        response.end(error ? '' : data);
      });
    } else {
      response.writeHead(404, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>missing</title><h1>Not here</h1>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server?.close());

// The temporary folder of every run here (TMPDIR), where each makes its Chromium profile and
// removes the profiles of runs that have ended. Only these runs look there, so the test decides
// which run finds a profile left behind, however many other parvolet runs share the machine.
// (A short name: the browser's socket goes three folders further down.)
const runsTmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pvc-'));
after(() => fs.rmSync(runsTmp, { recursive: true, force: true }));

// Starts parvolet on `url` with a fresh output folder, on `cores` only when they are given, with
// `env` added to its environment.
function startParvolet(url, { cores, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-chromium-test-'));
  const [file, args] = cores ? pinnedCommand(cores, parvolet, [url, dir]) : [parvolet, [url, dir]];
  const proc = startProcess(file, args, { env: { ...process.env, TMPDIR: runsTmp, ...env } });
  const run = {
    dir,
    child: proc.child,
    exited: proc.exited,
    get out() { return proc.stdout(); },
    get err() { return proc.stderr(); },
  };
  run.playlist = () => {
    try {
      return fs.readFileSync(path.join(dir, 'playlist.m3u8'), 'utf8');
    } catch {
      return '';
    }
  };
  // Resolves once the playlist lists at least `seconds` of media.
  run.listed = (seconds) => waitFor(() => listedSeconds(run.playlist()) >= seconds,
    { timeoutMs: 120000, what: `${seconds} s of media in the playlist` }).catch((e) => {
    throw new Error(`${e.message}\n${run.out}\n${run.err}`);
  });
  run.firstEntry = () => waitFor(() => run.playlist().includes('#EXTINF:'),
    { timeoutMs: 90000, what: 'the first playlist entry' }).catch((e) => {
    throw new Error(`${e.message}\n${run.out}\n${run.err}`);
  });
  // Ends the run as an operator does; resolves with its exit.
  run.stop = async () => {
    proc.child.kill('SIGINT');
    return proc.exited;
  };
  // Resolves with the exit of a run that ends by itself within `timeoutMs`.
  run.ends = (timeoutMs) => within(proc.exited, timeoutMs, 'parvolet to end by itself').catch((e) => {
    throw new Error(`${e.message}\n${run.out}\n${run.err}`);
  });
  run.profile = () => (run.out.match(/removed at shutdown: (\S+)/) || [])[1];
  run.cleanUp = () => fs.rmSync(dir, { recursive: true, force: true });
  return run;
}

// Processes whose command line names `text`.
function processesNaming(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)) found.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A copy of a running output's playlist, ended as a finished one is: FFmpeg reads a playlist
// without an end as a live one and waits for more segments for as long as the run goes on.
function closedSnapshot(text, dir) {
  const snapshot = path.join(dir, 'snapshot-for-test.m3u8');
  fs.writeFileSync(snapshot, text.includes('#EXT-X-ENDLIST') ? text : `${text}#EXT-X-ENDLIST\n`);
  return snapshot;
}

// Seconds from the first to the last packet of the output's video and of its sound.
async function streamSpans(playlist) {
  const { stdout } = await promisify(execFile)('/usr/bin/ffprobe',
    ['-v', 'error', '-show_entries', 'packet=codec_type,pts_time', '-of', 'csv=p=0', playlist],
    { timeout: 60000, maxBuffer: 16 << 20 });
  const times = { video: [], audio: [] };
  for (const line of stdout.trim().split('\n')) {
    const [type, pts] = line.split(',');
    if (type in times && pts !== 'N/A') times[type].push(Number(pts));
  }
  const span = (list) => (list.length ? Math.max(...list) - Math.min(...list) : 0);
  return { video: span(times.video), audio: span(times.audio),
    videoStart: Math.min(...times.video), audioStart: Math.min(...times.audio) };
}

// The output's sound, mixed to one channel at 44.1 kHz.
async function decodedSound(playlist) {
  const { stdout } = await promisify(execFile)('/usr/bin/ffmpeg',
    ['-v', 'error', '-i', playlist, '-map', '0:a', '-ac', '1', '-ar', '44100', '-f', 'f32le', '-'],
    { encoding: 'buffer', maxBuffer: 64 << 20 });
  return new Float32Array(stdout.buffer, stdout.byteOffset, stdout.length / 4);
}

// The power of `samples[from, from + length)` at `frequency` (Goertzel's filter).
function powerAt(samples, from, length, frequency) {
  const coefficient = 2 * Math.cos(2 * Math.PI * frequency / 44100);
  let previous = 0;
  let beforeThat = 0;
  for (let i = from; i < from + length; i++) {
    const value = samples[i] + coefficient * previous - beforeThat;
    beforeThat = previous;
    previous = value;
  }
  return previous * previous + beforeThat * beforeThat - coefficient * previous * beforeThat;
}

// The tone's frequency in the output's sound: the strongest frequency from 100 to 2000 Hz, in
// 2 Hz steps, of each half second after the page's sound began, the median of all half seconds.
// The strongest frequency, not the zero crossings: on a loaded machine the browser's sound has
// the odd break, whose noise adds crossings but leaves the tone the strongest.
async function toneFrequency(playlist) {
  const samples = await decodedSound(playlist);
  const start = samples.findIndex((value) => Math.abs(value) > 0.05);
  if (start < 0) return 0;
  const window = 22050;
  const strongest = [];
  for (let from = start + 4410; from + window <= samples.length; from += window) {
    let best = { frequency: 0, power: -1 };
    for (let frequency = 100; frequency <= 2000; frequency += 2) {
      const power = powerAt(samples, from, window, frequency);
      if (power > best.power) best = { frequency, power };
    }
    strongest.push(best.frequency);
  }
  strongest.sort((a, b) => a - b);
  return strongest.length ? strongest[Math.floor(strongest.length / 2)] : 0;
}

test('an animated page with sound becomes HLS that hls.js plays at 1280x720', async () => {
  const run = startParvolet(`${base}/animated`);
  try {
    // Enough picture for a frame three seconds in and three seconds of playing, however slowly
    // a busy machine paints.
    await run.listed(5);
    const exit = await run.stop();
    assert.equal(exit.code, 0, run.err);
    assert.match(run.out, /Process completed successfully/);
    // Nothing of the browser is left.
    const profile = run.profile();
    assert.ok(profile, run.out);
    assert.equal(fs.existsSync(profile), false, `${profile} is left`);
    assert.deepEqual(processesNaming(profile), []);

    // A picture from seconds into the run shows the page's whole view, unscaled: the white
    // square in its bottom right corner is there, and only there.
    const { stdout: picture } = await promisify(execFile)('/usr/bin/ffmpeg',
      ['-v', 'error', '-i', path.join(run.dir, 'playlist.m3u8'), '-vf', 'select=gte(t\\,3)',
        '-frames:v', '1', '-pix_fmt', 'gray', '-f', 'rawvideo', '-'],
      { encoding: 'buffer', maxBuffer: 8 << 20 });
    assert.equal(picture.length, 1280 * 720);
    const grey = (x, y) => picture[y * 1280 + x];
    assert.ok(grey(1230, 700) > 230 && grey(1190, 630) > 230, 'the corner square is captured');
    assert.ok(grey(1230, 600) < 230 && grey(1160, 700) < 230, 'the corner square keeps its size');

    const frequency = await toneFrequency(path.join(run.dir, 'playlist.m3u8'));
    console.log(`tone: ${frequency.toFixed(1)} Hz`);
    assert.ok(Math.abs(frequency - 440) < 5, `tone at ${frequency} Hz`);

    mediaDir = run.dir;
    const browser = await launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
    try {
      const page = await browser.newPage();
      await page.goto(`${base}/player`);
      const played = await page.evaluate(() => new Promise((resolve) => {
        const video = document.getElementById('v');
        const hls = new Hls();
        hls.on(Hls.Events.ERROR, (event, data) => {
          if (data.fatal) resolve({ error: data.details });
        });
        hls.on(Hls.Events.MANIFEST_PARSED, () => video.play());
        let first = null;
        video.addEventListener('timeupdate', () => {
          const frames = video.getVideoPlaybackQuality().totalVideoFrames;
          if (first === null && video.currentTime > 0.5) first = { t: video.currentTime, frames };
          if (first && video.currentTime - first.t >= 3) {
            resolve({ fps: (frames - first.frames) / (video.currentTime - first.t),
              width: video.videoWidth, height: video.videoHeight });
          }
        });
        hls.loadSource('/media/playlist.m3u8');
        hls.attachMedia(video);
        setTimeout(() => resolve({ error: 'timed out' }), 90000);
      }));
      console.log(`played: ${JSON.stringify(played)}`);
      assert.equal(played.error, undefined, played.error);
      assert.equal(played.width, 1280);
      assert.equal(played.height, 720);
      // Three seconds of playing show not more than 30 pictures a second (give or take the
      // frames the player has decoded ahead). How many the page painted is the machine's doing:
      // a starved one paints a few a second, or none for seconds, and a picture holds its place
      // until the next one rather than being repeated. But it is encoded again where each
      // segment begins, twice a second: so many play whatever the machine, and a stream whose
      // pictures do not play falls short.
      assert.ok(played.fps >= 1 && played.fps < 33, `${played.fps} frames a second`);
    } finally {
      await browser.close();
    }
  } finally {
    if (run.child.exitCode === null) await run.stop();
    run.cleanUp();
  }
});

// A machine without the X server still runs pages: headless, pictures from the browser's
// screencast and sound from a capture of its tab.
test('without its X server a page with sound runs headless, its tone intact', async () => {
  const run = startParvolet(`${base}/animated`, { env: { PARVOLET_XVFB: '/nonexistent/Xvfb' } });
  try {
    // The capture of the tab's sound takes a while to start, on a busy machine seconds after
    // the first picture: three seconds of media from then on.
    await waitFor(() => run.out.includes('Page audio capture started'),
      { timeoutMs: 90000, what: 'the capture of the tab\'s sound' }).catch((e) => {
      throw new Error(`${e.message}\n${run.out}\n${run.err}`);
    });
    await run.listed(listedSeconds(run.playlist()) + 3);
    assert.equal((await run.stop()).code, 0, run.err);
    assert.match(run.out + run.err, /Page pictures come from the browser's screencast: .*\/nonexistent\/Xvfb/);
    assert.doesNotMatch(run.out, /Private X display/);
    const frequency = await toneFrequency(path.join(run.dir, 'playlist.m3u8'));
    assert.ok(Math.abs(frequency - 440) < 5, `tone at ${frequency} Hz`);
  } finally {
    if (run.child.exitCode === null) await run.stop();
    run.cleanUp();
  }
});

test('on a starved core a moving page with sound is listed at the clock\'s pace, sound beside picture', async () => {
  // parvolet and its browser share one core with a busy loop: half a core for all of them.
  const core = allowedCores().at(-1);
  const busy = busyLoops([core]);
  const run = startParvolet(`${base}/animated`, { cores: [core] });
  try {
    await waitFor(() => run.out.includes('Video started: First video frame generated'),
      { timeoutMs: 120000, intervalMs: 20, what: 'the first picture' }).catch((e) => {
      throw new Error(`${e.message}\n${run.out}\n${run.err}`);
    });
    const firstPicture = Date.now();
    // The media listed follows the time since the first picture. The starved core may stall the
    // run for seconds (the page still loading beside it), after which it catches up: 15 s on,
    // it lags by the segment being written (half a second) and the playlist's rewriting at most,
    // where a run that counted pictures fell further behind with every second.
    let behind = 0;
    const seen = [];  // seconds since the first picture: seconds listed
    await waitFor(() => {
      const elapsed = (Date.now() - firstPicture) / 1000;
      const listed = listedSeconds(run.playlist());
      seen.push(`${elapsed.toFixed(1)}: ${listed.toFixed(1)}`);
      behind = elapsed - listed;
      return elapsed >= 15;
    }, { timeoutMs: 30000, intervalMs: 200, what: '15 s of the run\'s clock' });
    console.log(`${behind.toFixed(2)} s behind the clock after 15 s (${seen.join(', ')})`);
    assert.ok(behind < 1.5, `the media listed is ${behind} s behind the clock (${seen.join(', ')})\n${run.out}`);
    assert.equal((await run.stop()).code, 0, run.err);
    // Sound and picture end together, give or take how late the browser hands over its sound
    // (half a second on the starved core): sound it dropped or sent later still is silence in
    // its place, where sound used to drift seconds away from the picture. (The sound begins when
    // the browser's capture of it does, which on a starved core may be a second after the first
    // picture, never before it.)
    const spans = await streamSpans(path.join(run.dir, 'playlist.m3u8'));
    const ends = { picture: spans.videoStart + spans.video, sound: spans.audioStart + spans.audio };
    console.log(`picture ${spans.video.toFixed(2)} s, sound ${spans.audio.toFixed(2)} s, ` +
      `starting ${(spans.audioStart - spans.videoStart).toFixed(3)} s apart, ` +
      `ending ${(ends.sound - ends.picture).toFixed(3)} s apart`);
    assert.ok(spans.audioStart > spans.videoStart - 0.05, JSON.stringify(spans));
    assert.ok(Math.abs(ends.sound - ends.picture) < 0.8, JSON.stringify(spans));
    assert.ok(spans.video > 13, JSON.stringify(spans));
  } finally {
    await busy.stop();
    if (run.child.exitCode === null) await run.stop();
    run.cleanUp();
  }
});

async function consentBannerIsAccepted() {
  const run = startParvolet(`${base}/consent`);
  try {
    await waitFor(() => accepted.length > 0, { timeoutMs: 90000, what: 'the banner to be accepted' });
    assert.match(run.out, /JavaScript injected/);
  } finally {
    assert.equal((await run.stop()).code, 0, run.err);
    run.cleanUp();
  }
}

async function reloadStartsANewPart() {
  const run = startParvolet(`${base}/reload`);
  try {
    await waitFor(() => run.playlist().includes('part1_segment000.ts'),
      { timeoutMs: 90000, what: 'the second part in the playlist' });
    assert.match(run.out, /Page reload detected - resetting muxer and encoders/);
    assert.ok(!run.playlist().includes('part0_'), run.playlist());
  } finally {
    assert.equal((await run.stop()).code, 0, run.err);
    run.cleanUp();
  }
}

async function errorPageIsCaptured() {
  const startedAt = Date.now();
  const run = startParvolet(`${base}/no-such-page`);
  try {
    await run.listed(3);
    assert.equal((await run.stop()).code, 0, run.err);
    const ranSeconds = (Date.now() - startedAt) / 1000;
    assert.match(run.out, /CEF page loaded/);
    assert.doesNotMatch(run.err, /Failed to load URL/);
    // The page makes no sound, which is captured as silence and still fills the sound track
    // beside the picture, which holds its one picture on the time stamps (encoded again only
    // where a segment begins, every half second).
    const playlist = path.join(run.dir, 'playlist.m3u8');
    const spans = await streamSpans(playlist);
    const samples = await decodedSound(playlist);
    console.log(`picture ${spans.video.toFixed(2)} s, sound ${spans.audio.toFixed(2)} s`);
    assert.ok(spans.video > 2, `${spans.video} s of picture`);
    assert.ok(Math.abs(spans.audio - spans.video) < 0.6, `${spans.audio} s of sound`);
    assert.ok(samples.length / 44100 < ranSeconds, `${samples.length / 44100} s of sound in a run of ${ranSeconds} s`);
    assert.ok(samples.every((value) => Math.abs(value) < 1e-3), 'the sound is silent');
  } finally {
    if (run.child.exitCode === null) await run.stop();
    run.cleanUp();
  }
}

async function unresolvableHostFails() {
  const run = startParvolet('http://parvolet-test.invalid/');
  try {
    const exit = await run.ends(90000);
    assert.equal(exit.code, 1, run.out + run.err);
    assert.match(run.err, /Failed to load URL: http:\/\/parvolet-test\.invalid\//);
    assert.match(run.err, /Error: net::ERR_NAME_NOT_RESOLVED/);
    assert.doesNotMatch(run.out, /Process completed successfully/);
    assert.ok(!run.playlist().includes('#EXTINF'), run.playlist());
    assert.equal(fs.existsSync(run.profile()), false);
  } finally {
    run.cleanUp();
  }
}

// Three short runs, two at a time, each on a page of its own: each waits only for its own events.
test('pages that load, reload or cannot be found', { concurrency: 2 }, async (t) => {
  await Promise.all([
    t.test('a consent banner is accepted', consentBannerIsAccepted),
    t.test('a page that reloads itself starts a new part of segments', reloadStartsANewPart),
    t.test('a host that does not resolve fails the run with exit code 1', unresolvableHostFails),
  ]);
});

test('a page answered with 404 still loads and is captured, its silence as long as its picture', errorPageIsCaptured);

// Every picture encoded in the output (none repeated for the slots it holds), each as 720 rows
// of 64 grey bytes, with the time it is shown from (seconds).
async function encodedPictures(playlist) {
  const snapshot = closedSnapshot(fs.readFileSync(playlist, 'utf8'), path.dirname(playlist));
  // showinfo tells each picture's time as it passes.
  const { stdout, stderr } = await promisify(execFile)('/usr/bin/ffmpeg',
    ['-v', 'info', '-nostats', '-hide_banner', '-i', snapshot, '-map', '0:v', '-fps_mode',
      'passthrough', '-vf', 'showinfo,scale=64:720', '-pix_fmt', 'gray', '-f', 'rawvideo', '-'],
    { encoding: 'buffer', maxBuffer: 16 << 20 });
  const shownFrom = [...stderr.toString().matchAll(/Parsed_showinfo.* pts_time:([-\d.]+)/g)]
    .map(([, time]) => Number(time));
  const pictures = [];
  for (let start = 0; start + 64 * 720 <= stdout.length; start += 64 * 720) {
    pictures.push(stdout.subarray(start, start + 64 * 720));
  }
  assert.equal(shownFrom.length, pictures.length);
  return pictures.map((rows, index) => ({ rows, at: shownFrom[index] }));
}

// Seconds of media the playlist lists.
function listedSeconds(playlist) {
  return [...playlist.matchAll(/#EXTINF:([\d.]+)/g)].reduce((sum, [, d]) => sum + Number(d), 0);
}

test('the first pictures of a page with sound show its whole view at the view size', async () => {
  // The browser's notice that a tab is shared used to take rows from the view in some runs only:
  // three runs, one after the other: side by side on two busy cores, a run's browser painted
  // nothing for seconds.
  for (let attempt = 1; attempt <= 3; attempt++) {
    const run = startParvolet(`${base}/bands`);
    try {
      // Four seconds: a quiet machine paints the whole page within a few pictures, a busy one
      // took over a second; every picture from the first whole one on is checked. The page is
      // still: after its first pictures it is encoded again only where a segment begins.
      await run.listed(4);
      assert.equal((await run.stop()).code, 0, run.err);
      assert.doesNotMatch(run.out, /scaler: |fitted/, 'every picture came at the view size');
      const encoded = await encodedPictures(path.join(run.dir, 'playlist.m3u8'));
      const pictures = encoded.map((picture) => picture.rows);
      // Until the page has painted down to its last band, the browser shows white below what it
      // has painted. A busy machine took over a second for it; the whole page then shows for the
      // rest of the four seconds, where a bar over the view, or a view that never shows the
      // page, would leave the pictures short of it.
      const blank = pictures.findIndex((picture) => picture[719 * 64 + 32] < 240);
      const end = encoded.at(-1).at;
      const whole = blank < 0 ? 0 : end - encoded[blank].at;
      const before = blank < 0 ? end - encoded[0].at : encoded[blank].at - encoded[0].at;
      console.log(`run ${attempt}: ${before.toFixed(2)} s before the page's first whole picture, ` +
        `${whole.toFixed(2)} s whole (${pictures.length} pictures)`);
      assert.ok(blank >= 0 && before <= 2 && whole >= 1.5,
        `${before} s before the page's first whole picture, ${whole} s whole`);
      pictures.slice(blank).forEach((picture, index) => {
        // Each band in its own 90 rows, away from its edges; the last one down to the bottom row.
        BANDS.forEach((level, band) => {
          for (const row of [band * 90 + 8, band * 90 + 45, band * 90 + 81]) {
            const grey = picture[row * 64 + 32];
            assert.ok(Math.abs(grey - level) <= 12,
              `run ${attempt}, picture ${blank + index}, row ${row}: grey ${grey}, band ${band} is ${level}`);
          }
        });
        assert.ok(Math.abs(picture[719 * 64 + 32] - BANDS[7]) <= 12,
          `run ${attempt}, picture ${blank + index}, last row`);
      });
    } finally {
      if (run.child.exitCode === null) await run.stop();
      run.cleanUp();
    }
  }
});

// The picture is the page, edge to edge, on both paths: no bar of the browser's lies over it, nor
// a bar's shadow (as root, Chromium tells of its sandbox being off in a bar over the page).
test('a page of one colour is that colour to every edge of its pictures, on the private display and headless', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'on the private display', env: {} },
    { name: 'headless', env: { PARVOLET_XVFB: '' } },
  ];
  await Promise.all(cases.map((item) => t.test(item.name, async () => {
    const run = startParvolet(`${base}/one-colour`, { env: item.env });
    try {
      await run.listed(2);
      assert.equal((await run.stop()).code, 0, run.err);
      assert.equal(run.out.includes('Private X display'), item.env.PARVOLET_XVFB === undefined, run.out);
      // The last picture: the page has painted by then, however slowly a busy machine began.
      const { stdout: pictures } = await promisify(execFile)('/usr/bin/ffmpeg',
        ['-v', 'error', '-i', path.join(run.dir, 'playlist.m3u8'), '-fps_mode', 'passthrough',
          '-pix_fmt', 'rgb24', '-f', 'rawvideo', '-'],
        { encoding: 'buffer', maxBuffer: 256 << 20 });
      const size = 1280 * 720 * 3;
      assert.ok(pictures.length >= size && pictures.length % size === 0, `${pictures.length} bytes`);
      const picture = pictures.subarray(pictures.length - size);
      const off = [];
      for (const y of [0, 1, 2, 3, 360, 716, 717, 718, 719]) {
        for (const x of [0, 1, 640, 1278, 1279]) {
          const rgb = [...picture.subarray((y * 1280 + x) * 3, (y * 1280 + x) * 3 + 3)];
          if (rgb.some((value, i) => Math.abs(value - ONE_COLOUR[i]) > 6)) off.push(`${x},${y}: ${rgb}`);
        }
      }
      assert.deepEqual(off, []);
    } finally {
      if (run.child.exitCode === null) await run.stop();
      run.cleanUp();
    }
  })));
});

// The System V shared memory segments of the machine: each one's id, mode and maker.
function sharedMemorySegments() {
  const [, ...lines] = fs.readFileSync('/proc/sysvipc/shm', 'utf8').trim().split('\n');
  return lines.map((line) => {
    const [, id, perms, , maker] = line.trim().split(/\s+/);
    return { id, mode: parseInt(perms, 8) & 0o777, maker };
  });
}

// The process `root` and every process below it.
function processTree(root) {
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      // ended meanwhile
    }
  }
  const tree = new Set([String(root)]);
  for (let grown = true; grown;) {
    grown = false;
    for (const [pid, parent] of parents) {
      if (tree.has(parent) && !tree.has(pid)) {
        tree.add(pid);
        grown = true;
      }
    }
  }
  return tree;
}

// Another user of the machine gets nothing of a page run: the shared memory in which the browser
// hands its pictures to the private display is made where only the run sees it (as root, or with
// a user namespace of the run's own), else not at all.
test('a page run on the private display makes no shared memory segment that other users may use', async () => {
  const run = startParvolet(`${base}/animated`);
  try {
    await run.listed(2);
    const tree = processTree(run.child.pid);
    assert.ok(tree.size > 3, `${tree.size} processes in the run`);
    const shared = sharedMemorySegments().filter((segment) => tree.has(segment.maker) &&
      (segment.mode & 0o077) !== 0);
    assert.deepEqual(shared, []);
    assert.equal((await run.stop()).code, 0, run.err);
    assert.match(run.out, /Private X display/);
    if (process.getuid() === 0) assert.doesNotMatch(run.out, /over the socket/);
  } finally {
    if (run.child.exitCode === null) await run.stop();
    run.cleanUp();
  }
});

// The three runs side by side: each waits only for its own end.
test('a page that fails after its first load ends the run with exit code 1', { concurrency: true }, async (t) => {
  const cases = [
    { name: 'goes to an address that refuses', path: '/leaves-for-refused',
      failed: 'http://127.0.0.1:9/' },
    { name: 'goes to a host that does not resolve', path: '/leaves-for-nowhere',
      failed: 'http://parvolet-test.invalid/' },
    { name: 'reloads while its server drops the connection', path: `${FAILS_ON_RELOAD}?run=1`,
      failed: `${base}${FAILS_ON_RELOAD}?run=1` },
  ];
  await Promise.all(cases.map((item) => t.test(item.name, async () => {
    const run = startParvolet(`${base}${item.path}`);
    try {
      const exit = await run.ends(120000);
      assert.equal(exit.code, 1, run.out + run.err);
      assert.match(run.out, /CEF page loaded/);
      assert.ok(run.err.includes(`[ERROR] Failed to load URL: ${item.failed}\n`), run.err);
      assert.match(run.err, /\[ERROR\] Browser failed to load page - stopping/);
      assert.doesNotMatch(run.out, /Process completed successfully|Page reload detected/);
      // The error page was never taken for a new part of the stream.
      assert.deepEqual(fs.readdirSync(run.dir).filter((name) => !name.startsWith('part0_')),
        ['playlist.m3u8']);
      assert.equal(fs.existsSync(run.profile()), false);
    } finally {
      if (run.child.exitCode === null) await run.stop();
      run.cleanUp();
    }
  })));
});

test('the profile of a run killed outright is removed by the next run, a live run\'s is kept', async () => {
  const still = `${base}/still`;
  const killed = startParvolet(still);
  let live;
  let next;
  try {
    await killed.firstEntry();
    live = startParvolet(still);
    await waitFor(() => live.profile(), { timeoutMs: 90000, what: 'the live run\'s profile line' });
    killed.child.kill('SIGKILL');
    await killed.exited;
    assert.ok(fs.existsSync(killed.profile()), 'a run killed outright cannot remove its profile');
    // Its browser notices that the run is gone and ends by itself.
    await waitFor(() => processesNaming(killed.profile()).length === 0,
      { timeoutMs: 90000, what: 'the killed run\'s browser to end' });

    // The next run looks before it makes its own profile.
    next = startParvolet(still);
    await waitFor(() => next.profile(), { timeoutMs: 90000, what: 'the next run\'s profile line' });
    assert.ok(next.out.includes(
      `Removed the Chromium profile of a run that has ended: ${killed.profile()}\n`), next.out);
    assert.equal(fs.existsSync(killed.profile()), false);
    assert.equal(live.child.exitCode, null, `the live run ended early: ${live.err}`);
    assert.ok(fs.existsSync(live.profile()), 'the live run keeps its profile');
    assert.ok(!next.out.includes(live.profile()), next.out);
  } finally {
    for (const run of [killed, live, next].filter(Boolean)) {
      if (run.child.exitCode === null) await run.stop();
      run.cleanUp();
    }
  }
});

test('with a temporary folder whose path is too long for the browser\'s socket in the run\'s folder, a page runs and nothing is left', async () => {
  // The socket would lie two folders further down than in this folder; a socket's path holds
  // at most 107 bytes.
  const longTmp = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-long-temporary-folder-'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parvolet-chromium-test-'));
  const run = startProcess(parvolet, [`${base}/still`, dir], { env: { ...process.env, TMPDIR: longTmp } });
  try {
    await waitFor(() => fs.readFileSync(path.join(dir, 'playlist.m3u8'), 'utf8').includes('#EXTINF:'),
      { timeoutMs: 90000, what: 'the first playlist entry' }).catch((e) => {
      throw new Error(`${e.message}\n${run.output()}`);
    });
    assert.match(run.stdout(), /Chromium keeps its own temporary files in .*too long a path for its socket/);
    run.child.kill('SIGINT');
    assert.equal((await run.exited).code, 0, run.output());
    assert.deepEqual(fs.readdirSync(longTmp), []);
  } finally {
    if (!run.exit) await run.end({ signal: 'SIGKILL' });
    fs.rmSync(longTmp, { recursive: true, force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
