#!/usr/bin/env python3
"""A TCP forwarder for the network tests that stands in for a long path.

  forwarder.py --listen ADDR --port PORT [--to ADDR:PORT] [--delay SECONDS]
               [--start-after SECONDS] [--record FILE]

Each byte takes --delay to cross in either direction. The client's first bytes
reach the server no earlier than three crossings after the accept, as if the
TCP handshake had taken its round trip (its SYN-ACK is not delayed here, so
the client's clock starts one round trip early; every later exchange answers
the server and keeps the real timing). Without --to, a connection is recorded
and closed. --start-after listens only after that many seconds (connections are
refused until then). --record appends one line per accepted connection.
Prints "ready" on standard output once it listens."""

import argparse
import asyncio
import sys
import time


async def pump(reader, writer, delay, not_before):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            at, data = await queue.get()
            wait = at - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    task = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            await queue.put((max(time.monotonic() + delay, not_before), data))
            if not data:
                break
    except ConnectionError:
        await queue.put((0, b""))
    await task


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--to")
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--start-after", type=float, default=0.0)
    ap.add_argument("--record")
    args = ap.parse_args()

    async def handle(client_reader, client_writer):
        accepted = time.monotonic()
        if args.record:
            with open(args.record, "a") as f:
                f.write("connection\n")
        if not args.to:
            client_writer.close()
            return
        host, port = args.to.rsplit(":", 1)
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, server_writer, args.delay, accepted + 3 * args.delay),
            pump(server_reader, client_writer, args.delay, 0),
            return_exceptions=True)

    print("ready", flush=True)
    if args.start_after:
        await asyncio.sleep(args.start_after)
    server = await asyncio.start_server(handle, args.listen, args.port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
