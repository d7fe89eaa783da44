// A receive-only WebRTC peer in headless Chromium for tests, driven through playwright-core. It
// speaks the same JSON lines as aiortc_peer.py (see there); "pli" is not supported, Chromium
// asks for key frames by itself.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : '';
};
const whep = option('--whep');
const offerEdit = option('--offer-edit');

const report = (message) => process.stdout.write(JSON.stringify(message) + '\n');

const lines = [];
let wake = null;
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  lines.push(line);
  if (wake) wake();
}).on('close', () => {
  lines.push(null);
  if (wake) wake();
});
async function nextLine() {
  while (lines.length === 0) await new Promise((resolve) => { wake = resolve; });
  return lines.shift();
}

// Gives the codec the payload type `number`; a codec that had that number takes the old one.
function renumber(sdp, codec, number) {
  const found = new RegExp(`a=rtpmap:(\\d+) ${codec}/`).exec(sdp);
  if (!found || Number(found[1]) === number) return sdp;
  const swap = { [found[1]]: String(number), [String(number)]: found[1] };
  const swapped = (n) => swap[n] ?? n;
  sdp = sdp.replace(/(a=(?:rtpmap|fmtp|rtcp-fb):)(\d+)/g, (m, a, n) => a + swapped(n));
  sdp = sdp.replace(/(apt=)(\d+)/g, (m, a, n) => a + swapped(n));
  return sdp.replace(/m=\w+ [^\r\n]*/g, (line) =>
    line.split(' ').map((p, i) => (i >= 3 ? swapped(p) : p)).join(' '));
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required'],
});
let code = 0;
try {
  const page = await browser.newPage();
  await page.setContent('<video id="v" autoplay muted playsinline></video>');
  const created = await page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const stream = new MediaStream();
    pc.ontrack = (e) => {
      stream.addTrack(e.track);
      document.getElementById('v').srcObject = stream;
      if (e.track.kind === 'audio') {
        // Audio is measured where a page would hear it: through Web Audio.
        const ctx = new AudioContext();
        const analyser = ctx.createAnalyser();
        ctx.createMediaStreamSource(new MediaStream([e.track])).connect(analyser);
        const samples = new Float32Array(analyser.fftSize);
        window.audioEnergy = 0;
        setInterval(() => {
          analyser.getFloatTimeDomainData(samples);
          let sum = 0;
          for (const s of samples) sum += s * s;
          window.audioEnergy += Math.sqrt(sum / samples.length);
        }, 100);
      }
    };
    return (await pc.createOffer()).sdp;
  });
  // Renumbered before it is applied, so that the browser itself expects the new numbers.
  let munged = created;
  for (const edit of offerEdit.split(',').filter(Boolean)) {
    const [name, number] = edit.split('=');
    munged = renumber(munged, name, Number(number));
  }
  const offer = await page.evaluate(async (sdp) => {
    const pc = window.pc;
    await pc.setLocalDescription({ type: 'offer', sdp });
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
    return pc.localDescription.sdp;
  }, munged);

  let answer;
  let location = null;
  if (whep) {
    // From the page, as a browser's player would: cross-origin, so the endpoint's CORS headers
    // decide whether the page may read the answer and its location.
    const res = await page.evaluate(async ({ url, body }) => {
      const r = await fetch(url, { method: 'POST', body, headers: { 'Content-Type': 'application/sdp' } });
      return { status: r.status, location: r.headers.get('Location'), body: await r.text() };
    }, { url: whep, body: offer });
    location = res.location;
    report({ type: 'answered', ...res });
    if (res.status !== 201) throw new Error(`WHEP answered ${res.status}`);
    answer = res.body;
  } else {
    report({ type: 'offer', sdp: offer });
    const line = await nextLine();
    if (line === null) throw new Error('no answer');
    answer = JSON.parse(line).sdp;
  }
  await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);

  let lastState = '';
  const ticker = setInterval(async () => {
    try {
      const s = await page.evaluate(async () => {
        const out = { state: window.pc.connectionState,
          video: { frames: 0, width: 0, height: 0, keyFrames: 0 },
          audio: { frames: 0, energy: window.audioEnergy || 0 } };
        (await window.pc.getStats()).forEach((r) => {
          // What the sender reports (RTCP sender reports) about the video it sent.
          if (r.type === 'remote-outbound-rtp' && r.kind === 'video') {
            out.videoReported = { packetsSent: r.packetsSent || 0, bytesSent: r.bytesSent || 0 };
          }
          if (r.type !== 'inbound-rtp') return;
          if (r.kind === 'video') {
            out.video = { frames: r.framesDecoded || 0, width: r.frameWidth || 0,
              height: r.frameHeight || 0, keyFrames: r.keyFramesDecoded || 0 };
          } else if (r.kind === 'audio') {
            out.audio.frames = r.totalSamplesReceived || 0;
          }
        });
        return out;
      });
      if (s.state !== lastState) {
        lastState = s.state;
        report({ type: 'state', state: s.state });
      }
      report({ type: 'stats', video: s.video, audio: s.audio, videoReported: s.videoReported });
    } catch (e) { /* the page is closing */ }
  }, 250);

  for (;;) {
    const line = await nextLine();
    if (line === null) break;
    if (JSON.parse(line).type === 'close') break;
  }
  clearInterval(ticker);
  if (location) {
    const status = await page.evaluate(async (url) => (await fetch(url, { method: 'DELETE' })).status,
      new URL(location, whep).href);
    report({ type: 'deleted', status });
  }
  await page.evaluate(() => window.pc.close());
  report({ type: 'closed' });
} catch (e) {
  report({ type: 'error', message: String(e) });
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
