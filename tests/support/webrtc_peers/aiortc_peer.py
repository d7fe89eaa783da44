#!/usr/bin/python3
"""A receive-only WebRTC peer on aiortc for tests: it offers one video and one audio line,
decodes what arrives and reports it as JSON lines on standard output.

Signalling: with --whep URL it POSTs its offer there itself and DELETEs the returned location on
"close"; without, it prints {"type":"offer"} and reads {"type":"answer"} from standard input.
Commands on standard input: {"type":"pli"} asks for a key frame, {"type":"close"} ends the peer.
Reports: offer, answered (WHEP status and location), state, first-frame (the first video frame
decoded), stats (every 0.25 s), error, closed.
"""
import argparse
import asyncio
import json
import math
import re
import sys
import urllib.error
import urllib.parse
import urllib.request

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.codecs import vpx

stats = {
    "video": {"frames": 0, "width": 0, "height": 0, "keyFrames": 0},
    "audio": {"frames": 0, "energy": 0.0},
}

# Key frames are counted where aiortc hands a whole VP8 frame to its decoder.
_decode = vpx.Vp8Decoder.decode


def _counting_decode(self, encoded_frame):
    data = encoded_frame.data
    if data and data[0] & 1 == 0:
        stats["video"]["keyFrames"] += 1
    return _decode(self, encoded_frame)


vpx.Vp8Decoder.decode = _counting_decode


def report(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def consume(track):
    kind = track.kind
    try:
        while True:
            frame = await track.recv()
            s = stats[kind]
            s["frames"] += 1
            if kind == "video" and s["frames"] == 1:
                report({"type": "first-frame"})
            if kind == "video":
                s["width"], s["height"] = frame.width, frame.height
            else:
                samples = frame.to_ndarray()
                if samples.size:
                    rms = math.sqrt(float((samples.astype("float64") ** 2).mean()))
                    s["energy"] += rms / 32768.0
    except Exception:
        pass


def http(method, url, body=None, content_type=None):
    request = urllib.request.Request(url, data=body, method=method)
    if content_type:
        request.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            return response.status, dict(response.headers), response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--whep")
    parser.add_argument("--offer-edit", default="",
                        help="payload type renumbering, e.g. 'VP8=120,opus=109'")
    parser.add_argument("--wrong-fingerprint", action="store_true",
                        help="announce a fingerprint that is not our certificate's")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    loop.run_in_executor(None, read_stdin)

    # No ICE servers at all: aiortc would otherwise ask a public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    consumers = []

    @pc.on("track")
    def on_track(track):
        consumers.append(asyncio.ensure_future(consume(track)))

    @pc.on("connectionstatechange")
    def on_state():
        report({"type": "state", "state": pc.connectionState})

    created = await pc.createOffer()
    # Renumbered before it is applied, so that the peer itself expects the new numbers.
    munged = created.sdp
    for edit in filter(None, args.offer_edit.split(",")):
        name, number = edit.split("=")
        munged = renumber(munged, name, int(number))
    await pc.setLocalDescription(RTCSessionDescription(sdp=munged, type="offer"))
    offer = pc.localDescription.sdp

    if args.wrong_fingerprint:
        offer = re.sub(r"(a=fingerprint:sha-256 )([0-9A-F]{2})",
                       lambda m: m.group(1) + ("00" if m.group(2) != "00" else "11"), offer)

    location = None
    if args.whep:
        status, headers, body = await loop.run_in_executor(
            None, lambda: http("POST", args.whep, offer.encode(), "application/sdp"))
        location = headers.get("Location")
        report({"type": "answered", "status": status, "location": location, "body": body})
        if status != 201:
            return
        answer = body
    else:
        report({"type": "offer", "sdp": offer})
        line = await lines.get()
        if line is None:
            return
        answer = json.loads(line)["sdp"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    video_ssrc = first_ssrc(answer, "video")

    async def tick():
        while True:
            await asyncio.sleep(0.25)
            report({"type": "stats", **stats})

    ticker = asyncio.ensure_future(tick())
    while True:
        line = await lines.get()
        if line is None:
            break
        command = json.loads(line)
        if command["type"] == "pli" and video_ssrc is not None:
            for receiver in pc.getReceivers():
                if receiver.track and receiver.track.kind == "video":
                    await receiver._send_rtcp_pli(video_ssrc)
        elif command["type"] == "close":
            break
    ticker.cancel()
    if location:
        target = urllib.parse.urljoin(args.whep, location)
        status, _, _ = await loop.run_in_executor(None, lambda: http("DELETE", target))
        report({"type": "deleted", "status": status})
    await pc.close()
    report({"type": "closed", **stats})


def renumber(sdp, codec, number):
    """Gives the codec named `codec` the payload type `number`; a codec that had that number
    takes the codec's old one."""
    match = re.search(r"a=rtpmap:(\d+) %s/" % re.escape(codec), sdp)
    if not match or int(match.group(1)) == number:
        return sdp
    swap = {match.group(1): str(number), str(number): match.group(1)}

    def attribute(m):
        return m.group(1) + swap.get(m.group(2), m.group(2))

    sdp = re.sub(r"(a=(?:rtpmap|fmtp|rtcp-fb):)(\d+)", attribute, sdp)
    sdp = re.sub(r"(apt=)(\d+)", attribute, sdp)

    def mline(m):
        parts = m.group(0).split(" ")
        return " ".join(swap.get(p, p) if i >= 3 else p for i, p in enumerate(parts))

    return re.sub(r"m=\w+ [^\r\n]*", mline, sdp)


def first_ssrc(sdp, kind):
    section = re.search(r"m=%s .*?(?=\r?\nm=|\Z)" % kind, sdp, re.S)
    if not section:
        return None
    match = re.search(r"a=ssrc:(\d+)", section.group(0))
    return int(match.group(1)) if match else None


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Exception as e:  # a test reads the reason instead of a bare exit code
        report({"type": "error", "message": repr(e)})
        sys.exit(1)
