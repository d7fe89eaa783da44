#!/usr/bin/python3
"""A STUN server for tests: it answers binding requests (RFC 5389, and RFC 3489 ones without the
magic cookie, which libnice sends for server-reflexive discovery) with the address they came
from, or with --mapped ADDRESS in its place (so that a server-reflexive candidate differs from the
host one inside a namespace without NAT). It reports in JSON lines as the test peers do:
{"type":"listening"} once ready, {"type":"request","from":"HOST:PORT"} per request.
Usage: stun_server.py HOST PORT [--mapped ADDRESS]"""
import argparse
import asyncio
import binascii
import ipaddress
import json
import struct
import sys

COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
FINGERPRINT = 0x8028


def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + bytes(-len(value) % 4)


def response(request, host, port):
    # The whole 16 bytes after the type and length come back as they were: for a classic request
    # they are all transaction id.
    transaction = request[4:20]
    address = int(ipaddress.IPv4Address(host))
    if struct.unpack("!I", request[4:8])[0] == COOKIE:
        body = attribute(XOR_MAPPED_ADDRESS,
                         struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), address ^ COOKIE))
    else:
        body = attribute(MAPPED_ADDRESS, struct.pack("!BBHI", 0, 1, port, address))
    # libnice ignores answers without a fingerprint.
    head = struct.pack("!HH", BINDING_SUCCESS, len(body) + 8) + transaction
    crc = (binascii.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    return head + body + attribute(FINGERPRINT, struct.pack("!I", crc))


class Protocol(asyncio.DatagramProtocol):
    def __init__(self, mapped):
        self.mapped = mapped

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < 20 or struct.unpack("!H", data[0:2])[0] != BINDING_REQUEST:
            return
        print(json.dumps({"type": "request", "from": "%s:%d" % addr[:2]}), flush=True)
        self.transport.sendto(response(data, self.mapped or addr[0], addr[1]), addr)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--mapped")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Protocol(args.mapped),
                                        local_addr=(args.host, args.port))
    print(json.dumps({"type": "listening"}), flush=True)
    # Runs until its standard input closes (the test ended).
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
