#!/usr/bin/python3
"""Fake DNS server: answers A questions over UDP from a fixed table.

    /usr/bin/python3 tools/fake-dns/fake_dns.py --ports-file FILE
        [--port 0] --record NAME=IPV4 [--record ...] [--log FILE]

It listens on 127.0.0.1 (port 0 lets the system choose), writes {"port": P} to the
ports file once it is listening, answers each A question for a listed name with its
address (TTL 60), every other question with NXDOMAIN, and with --log appends each
question's name to that file, one a line.
"""
import argparse
import json
import os
import socket
import struct


def parse_question(msg):
    """(id, name, qtype, the question's bytes) of a query; None when it is not one."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack(">HHH", msg[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, i = [], 12
    while i < len(msg) and msg[i] != 0:
        n = msg[i]
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    if i + 5 > len(msg):
        return None
    qtype = struct.unpack(">H", msg[i + 1:i + 3])[0]
    return qid, ".".join(labels).lower(), qtype, msg[12:i + 5]


def answer(query, records):
    qid, name, qtype, question = query
    ip = records.get(name)
    found = ip is not None
    rcode = 0 if found else 3
    ancount = 1 if found and qtype == 1 else 0
    header = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, ancount, 0, 0)
    body = question
    if ancount:
        body += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(ip)
    return header + body


def main():
    p = argparse.ArgumentParser(description="Fake DNS server for tests")
    p.add_argument("--ports-file", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--log")
    args = p.parse_args()
    records = dict(r.lower().split("=", 1) for r in args.record)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    tmp = args.ports_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"port": sock.getsockname()[1]}, f)
    os.replace(tmp, args.ports_file)
    while True:
        msg, peer = sock.recvfrom(4096)
        query = parse_question(msg)
        if query is None:
            continue
        if args.log:
            with open(args.log, "a") as f:
                f.write(query[1] + "\n")
        sock.sendto(answer(query, records), peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
