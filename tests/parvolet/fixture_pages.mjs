// Fixture pages for the tests of parvolet's browser engine.
//
// BANDS -> [grey level, ...]
//   The grey levels of bandsPage's eight bands, from the top.
// bandsPage() -> HTML text
//   Eight bands of 90 rows each across the 1280x720 view, in the grey levels of BANDS, the last
//   one at the view's bottom edge, with a quiet 440 Hz tone (the page's sound is captured).
// animatedPage({ tone = true }) -> HTML text
//   A 1280x720 canvas redrawn every frame (another colour each time, the frame number in large
//   digits, a white 100x100 square in the bottom right corner that shows the whole view is
//   captured), with a 440 Hz tone when `tone` is true.
// STILL_PAGE
//   A page that paints once and never changes.
// servePage(html) -> Promise<{ url, close() }>
//   Serves html for every path on 127.0.0.1 at a free port; url is its root address.
import http from 'node:http';

export const STILL_PAGE = '<!doctype html><title>still</title><body><h1>Nothing moves here</h1>';

export async function servePage(html) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export function animatedPage({ tone = true } = {}) {
  return `<!doctype html><title>animated</title><body style="margin:0;overflow:hidden">
<canvas id="c" width="1280" height="720" style="display:block"></canvas><script>
const c = document.getElementById('c').getContext('2d');
let frame = 0;
(function draw() {
  frame += 1;
  c.fillStyle = 'hsl(' + (frame % 360) + ', 70%, 50%)';
  c.fillRect(0, 0, 1280, 720);
  c.fillStyle = '#000';
  c.font = '160px sans-serif';
  c.fillText(String(frame), 80, 400);
  c.fillStyle = '#fff';
  c.fillRect(1180, 620, 100, 100);
  requestAnimationFrame(draw);
})();
${tone ? `const audio = new AudioContext();
const oscillator = audio.createOscillator();
oscillator.frequency.value = 440;
const volume = audio.createGain();
volume.gain.value = 0.5;
oscillator.connect(volume).connect(audio.destination);
oscillator.start();` : ''}
</script>`;
}

export const BANDS = [20, 50, 80, 110, 140, 170, 200, 230];

export function bandsPage() {
  const bands = BANDS.map((level) =>
    `<div style="height:90px;background:rgb(${level},${level},${level})"></div>`).join('');
  return `<!doctype html><title>bands</title><body style="margin:0;overflow:hidden">${bands}<script>
const audio = new AudioContext();
const oscillator = audio.createOscillator();
const volume = audio.createGain();
volume.gain.value = 0.1;
oscillator.connect(volume).connect(audio.destination);
oscillator.start();
</script>`;
}
