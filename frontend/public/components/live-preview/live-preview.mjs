// The Monitor view's live preview: a receive-only WHEP client that plays the capture devices
// trevanik offers on "/whep/". The operator's play on the video starts a session, pause ends it;
// progress goes to the store's preview status, which drives the Preview light and gates the video.
//
// The video always plays one stream with one video and one audio track: black and silent
// placeholders until received tracks replace them, so that the operator's play gesture both
// starts playback and starts the connection.
import { AppState } from '../../shared/app-state.mjs';
import { loadCSS } from '../../shared/utils.mjs';

export const WHEP_ENDPOINT = '/whep/';
// The one ICE server of the page's peer connections. The offer goes out before gathering, so the
// server reaches the page through the candidates its own checks discover.
export const STUN_SERVER = 'stun:stun.l.google.com:19302';
export const RETRY_DELAY_MS = 2000;  // before a reconnect, and how long "Connection Error" stays

const RECONNECT_REASON = 'Preparing for reconnect';
const PAUSE_REASON = 'Paused by user';

class NoStreamError extends Error {}

function placeholderTracks(doc) {
  const canvas = doc.createElement('canvas');
  canvas.width = 16;
  canvas.height = 9;
  const painter = canvas.getContext('2d');
  painter.fillStyle = '#000';
  painter.fillRect(0, 0, canvas.width, canvas.height);
  const [video] = canvas.captureStream(1).getVideoTracks();
  const audioContext = new AudioContext();
  const [audio] = audioContext.createMediaStreamDestination().stream.getAudioTracks();
  return { mockTracks: [video, audio], audioContext };
}

// Options exist for tests: the store, the STUN server, the peer-connection class and fetch.
export class WHEPClient {
  constructor(videoElement, overlayElement, endpointUrl, {
    appState = AppState, stunServer = STUN_SERVER,
    PeerConnection = globalThis.RTCPeerConnection, fetchImpl = (...a) => globalThis.fetch(...a),
  } = {}) {
    this.videoElement = videoElement;
    this.overlayElement = overlayElement;
    this.endpointUrl = endpointUrl;
    this.sessionUrl = '';
    this.pc = null;
    this.state = 'idle';
    this.realTracks = [];
    this.appState = appState;
    this.stunServer = stunServer;
    this.PeerConnection = PeerConnection;
    this.fetch = fetchImpl;
    this.reconnectTimer = null;
    this.overlayTimer = null;

    const { mockTracks, audioContext } = placeholderTracks(videoElement.ownerDocument);
    this.mockTracks = mockTracks;
    this.audioContext = audioContext;
    this.displayStream = new MediaStream(mockTracks);
    videoElement.srcObject = this.displayStream;
    videoElement.muted = true;

    this.onPlay = () => {
      if (this.state !== 'idle') return;
      this.videoElement.muted = false;
      this.connect();
    };
    this.onPause = () => {
      if (this.state === 'connected' && !this.videoElement.ended) this.disconnect(PAUSE_REASON);
    };
    videoElement.addEventListener('play', this.onPlay);
    videoElement.addEventListener('pause', this.onPause);

    // The browser keeps a received track alive long after the server has closed its session, so
    // the server's word that the stream is gone ends the playing stream at once, as an ended
    // track would.
    let reported = appState.getState().preview.reportedStatus;
    this.unsubscribe = appState.subscribe((section, state) => {
      if (section !== 'preview') return;
      const previous = reported;
      reported = state.preview.reportedStatus;
      if (reported === 'unavailable' && previous !== 'unavailable' && this.state === 'connected') {
        this.disconnect('Stream ended by remote');
      }
    });
  }

  async connect() {
    if (this.state !== 'idle' && this.state !== 'reconnecting') return;
    this.state = 'connecting';
    this.showOverlay(true, 'Connecting...');
    this.appState.setPreviewStatus('connecting');

    // Each attempt owns its peer connection; once this.pc is another (or none), the attempt was
    // ended meanwhile and what it still receives must not touch the player.
    let pc = null;
    const current = () => pc !== null && this.pc === pc;
    try {
      pc = new this.PeerConnection({ iceServers: [{ urls: this.stunServer }] });
      this.pc = pc;
      pc.addEventListener('track', (event) => {
        if (current()) this.replaceTrack(event.track);
      });
      pc.addEventListener('connectionstatechange', () => {
        if (current()) this.onConnectionState(pc.connectionState);
      });
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      await pc.setLocalDescription(await pc.createOffer());
      if (!current()) return;

      const response = await this.fetch(this.endpointUrl, {
        method: 'POST',
        headers: { 'Content-Type': 'application/sdp' },
        body: pc.localDescription.sdp,
      });
      if (!current()) {
        // A session the server made for an attempt that has ended meanwhile is ended at once.
        const location = response.ok && response.headers.get('Location');
        if (location) this.sendDelete(location);
        return;
      }
      if (response.status === 503) throw new NoStreamError();
      if (!response.ok) throw new Error(`Server responded with ${response.status}`);
      this.sessionUrl = response.headers.get('Location') || '';
      const answer = await response.text();
      if (!current()) return;  // its disconnect has ended the session
      await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    } catch (error) {
      if (pc !== null && !current()) return;
      this.failed(error);
    }
  }

  failed(error) {
    if (error instanceof NoStreamError) {
      this.disconnect('No stream');
      this.showOverlay(true, 'No Stream Available');
      this.appState.setPreviewStatus('unavailable');
      return;
    }
    console.error('WHEP Connection error:', error);
    this.disconnect(`Error: ${error.message}`);
    this.showOverlay(true, 'Connection Error');
    this.appState.setPreviewStatus('unavailable');
    this.overlayTimer = setTimeout(() => this.showOverlay(false), RETRY_DELAY_MS);
  }

  onConnectionState(connectionState) {
    if (connectionState === 'connected') {
      this.state = 'connected';
      this.showOverlay(false);
      this.appState.setPreviewStatus('connected');
      this.videoElement.play().catch(() => {});
    } else if (connectionState === 'failed') {
      if (this.state !== 'reconnecting') this.reconnect();
    } else if (connectionState === 'closed') {
      this.disconnect('Connection closed');
    }
  }

  replaceTrack(track) {
    for (const old of this.displayStream.getTracks()) {
      if (old.kind === track.kind) this.displayStream.removeTrack(old);
    }
    this.displayStream.addTrack(track);
    this.realTracks.push(track);
    track.addEventListener('ended', () => {
      if (this.realTracks.includes(track)) this.disconnect('Stream ended by remote');
    });
  }

  sendDelete(url) {
    this.fetch(url, { method: 'DELETE' }).catch((error) => console.error('Error sending DELETE:', error));
  }

  disconnect(reason) {
    if (this.state === 'idle') return;
    if (this.sessionUrl) this.sendDelete(this.sessionUrl);
    const pc = this.pc;
    this.pc = null;
    this.sessionUrl = '';
    if (pc) pc.close();

    for (const track of this.realTracks) {
      track.stop();
      this.displayStream.removeTrack(track);
    }
    this.realTracks = [];
    for (const placeholder of this.mockTracks) {
      if (!this.displayStream.getTracks().some((t) => t.kind === placeholder.kind)) {
        this.displayStream.addTrack(placeholder);
      }
    }
    this.videoElement.muted = true;
    this.state = 'idle';

    if (reason === RECONNECT_REASON) return;
    this.showOverlay(false);
    // After a pause the server still offers the stream.
    this.appState.setPreviewStatus(reason === PAUSE_REASON ? 'available' : 'unavailable');
  }

  reconnect() {
    if (this.state === 'reconnecting') return;
    this.state = 'reconnecting';
    this.showOverlay(true, 'Signal Lost. Reconnecting...');
    this.disconnect(RECONNECT_REASON);
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, RETRY_DELAY_MS);
  }

  // Every change of the overlay replaces a pending hide of an earlier message.
  showOverlay(show, text = 'Signal Lost') {
    clearTimeout(this.overlayTimer);
    this.overlayTimer = null;
    if (show) this.overlayElement.textContent = text;
    this.overlayElement.hidden = !show;
  }

  destroy() {
    // A reconnect waiting for its timer still counts as a session: its end, like any other, must
    // not leave the light on "Stream Active".
    const reconnecting = this.reconnectTimer !== null;
    this.disconnect('Client destroyed');
    // A destroyed client neither reconnects nor changes the overlay later.
    clearTimeout(this.reconnectTimer);
    clearTimeout(this.overlayTimer);
    if (reconnecting) this.appState.setPreviewStatus('unavailable');
    this.unsubscribe();
    this.videoElement.removeEventListener('play', this.onPlay);
    this.videoElement.removeEventListener('pause', this.onPause);
    for (const track of this.mockTracks) track.stop();
    this.audioContext.close().catch(() => {});
    const source = this.videoElement.srcObject;
    if (source) for (const track of source.getTracks()) track.stop();
    this.videoElement.srcObject = null;
    this.displayStream = null;
    console.log('WHEPClient destroyed and resources cleaned up');
  }
}

let activeClient = null;

// Builds the player into the panel (replacing its content) and makes it the active client. A new
// player starts from the preview status the server last reported, which also gates its video.
export function initLivePreview(panel, options = {}) {
  const doc = panel.ownerDocument;
  loadCSS(new URL('./live-preview.css', import.meta.url).href);
  const wrapper = doc.createElement('div');
  wrapper.className = 'live-preview-wrapper';
  const video = doc.createElement('video');
  video.className = 'live-preview-video';
  video.controls = true;
  video.playsInline = true;
  const overlay = doc.createElement('div');
  overlay.className = 'live-preview-overlay';
  overlay.hidden = true;
  wrapper.append(video, overlay);
  panel.replaceChildren(wrapper);

  if (activeClient) activeClient.destroy();
  activeClient = new WHEPClient(video, overlay, WHEP_ENDPOINT, options);
  const appState = options.appState || AppState;
  appState.setPreviewStatus(appState.getState().preview.reportedStatus);
  return activeClient;
}

export function cleanupLivePreview() {
  if (!activeClient) return;
  activeClient.destroy();
  activeClient = null;
}
