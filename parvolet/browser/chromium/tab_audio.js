(async () => {
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: true,
      audio: {channelCount: 2, echoCancellation: false, noiseSuppression: false,
              autoGainControl: false, suppressLocalAudioPlayback: true},
    });
    for (const track of stream.getVideoTracks()) track.stop();
    const track = stream.getAudioTracks()[0];
    if (!track) {
      parvoletAudio('error the captured tab has no sound track');
      return;
    }
    parvoletAudio('started');
    // Half a second of packets may wait for this page's script when the machine is busy.
    const reader = new MediaStreamTrackProcessor({track, maxBufferSize: 50}).readable.getReader();
    // Packets of 10 ms are sent ten at a time: fewer, larger messages cost both ends less.
    let held = [];
    let heldEnd = 0;  // where the packets held end, in microseconds
    for (;;) {
      const {value, done} = await reader.read();
      if (done) {
        parvoletAudio('error the sound track ended');
        return;
      }
      // A packet that does not follow on (sound dropped while the machine was busy) begins a
      // message of its own: its time stamp tells where it belongs.
      if (held.length > 0 && (value.sampleRate !== held[0].sampleRate ||
                              value.numberOfChannels !== held[0].numberOfChannels ||
                              Math.abs(value.timestamp - heldEnd) > 1000)) {
        send(held);
        held = [];
      }
      held.push(value);
      heldEnd = value.timestamp + value.numberOfFrames * 1e6 / value.sampleRate;
      if (held.length === 10) {
        send(held);
        held = [];
      }
    }
  } catch (e) {
    parvoletAudio('error ' + e);
  }
  function send(packets) {
    const channels = packets[0].numberOfChannels;
    const frames = packets.reduce((sum, packet) => sum + packet.numberOfFrames, 0);
    const samples = new Float32Array(frames * channels);
    let offset = 0;
    for (const packet of packets) {
      for (let c = 0; c < channels; c++) {
        packet.copyTo(samples.subarray(c * frames + offset, c * frames + offset + packet.numberOfFrames),
                      {planeIndex: c, format: 'f32-planar'});
      }
      offset += packet.numberOfFrames;
    }
    const format = `${packets[0].sampleRate} ${channels} ${frames} ${packets[0].timestamp}`;
    for (const packet of packets) packet.close();
    // A page without sound is captured as zeros: those go as a short line, not as text of
    // their bits (a zero bit pattern only, so that -0 keeps its sign).
    const words = new Int32Array(samples.buffer);
    if (words.every((word) => word === 0)) {
      parvoletAudio(`z ${format}`);
      return;
    }
    const bytes = new Uint8Array(samples.buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    parvoletAudio(`a ${format} ${btoa(text)}`);
  }
})();