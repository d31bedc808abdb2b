#!/usr/bin/env python3
"""A small DNS server over UDP for the network tests: it answers A and AAAA
questions from its records, or fails the way real name servers fail.

  dns_server.py --listen ADDR [--port 53] [--mode answer|servfail|silent]
                [--delay SECONDS] [--record NAME=ADDRESS ...] [--log FILE]

answer: the records (NXDOMAIN for an unknown name, no answer for a known name
without a record of the asked type); servfail: SERVFAIL to everything; silent:
reads every question and answers none. --delay holds each answer back.
Prints "ready" on standard output once it listens."""

import argparse
import ipaddress
import socket
import struct
import sys
import threading
import time


def parse_question(packet):
    """The query's id, flags, its question section's bytes, the name and the type."""
    qid, flags = struct.unpack("!HH", packet[:4])
    at = 12
    labels = []
    while packet[at]:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    at += 1
    qtype, _ = struct.unpack("!HH", packet[at:at + 4])
    return qid, flags, packet[12:at + 4], ".".join(labels).lower(), qtype


def reply(packet, records, mode):
    qid, flags, question, name, qtype = parse_question(packet)
    rd = flags & 0x0100
    if mode == "servfail":
        return struct.pack("!HHHHHH", qid, 0x8080 | rd | 2, 1, 0, 0, 0) + question
    if name not in records:
        return struct.pack("!HHHHHH", qid, 0x8480 | rd | 3, 1, 0, 0, 0) + question
    answers = b""
    count = 0
    for address in records[name]:
        ip = ipaddress.ip_address(address)
        if (qtype == 1 and ip.version == 4) or (qtype == 28 and ip.version == 6):
            data = ip.packed
            answers += struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data
            count += 1
    return struct.pack("!HHHHHH", qid, 0x8480 | rd, 1, count, 0, 0) + question + answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--mode", default="answer", choices=("answer", "servfail", "silent"))
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--record", action="append", default=[])
    ap.add_argument("--log", help="appends one line per question: seconds since start, name, type")
    args = ap.parse_args()
    records = {}
    for r in args.record:
        name, address = r.split("=", 1)
        records.setdefault(name.lower().rstrip("."), []).append(address)

    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.listen, args.port))
    print("ready", flush=True)
    lock = threading.Lock()

    def answer(packet, peer):
        if args.delay:
            time.sleep(args.delay)
        try:
            data = reply(packet, records, args.mode)
        except (IndexError, struct.error, UnicodeError):
            return
        with lock:
            sock.sendto(data, peer)

    started = time.monotonic()
    while True:
        packet, peer = sock.recvfrom(4096)
        if args.log:
            try:
                _, _, _, name, qtype = parse_question(packet)
            except (IndexError, struct.error):
                name, qtype = "?", 0
            with open(args.log, "a") as f:
                f.write("%.3f %s %d\n" % (time.monotonic() - started, name, qtype))
        if args.mode == "silent":
            continue
        threading.Thread(target=answer, args=(packet, peer), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
