"""Websocket test peer: a websockets server on 127.0.0.1 with a free port.

Prints the port on the first line of standard output once it listens, and a
line for each closing handshake it initiated ("closed <code>", the code the
client answered with). The request path picks the behaviour:

  /echo          every message is sent back as it came (text or binary)
  /fragments     sends one binary message in three fragments, then echoes
  /ping          pings with a payload; once the matching pong is back, sends
                 "pong-received", then echoes
  /close/<code>  closes at once with <code> and the reason "bye <code>"

Usage: websocket_peer.py [--cert FILE --key FILE]   (TLS when given)
"""

import argparse
import asyncio
import logging
import ssl
import sys

import websockets


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def handler(ws, *unused):
    path = ws.path
    if path == "/echo":
        await echo(ws)
    elif path == "/fragments":
        await ws.send([b"\x01frag-one,", b"frag-two,", b"frag-three"])
        await echo(ws)
    elif path == "/ping":
        waiter = await ws.ping(b"server-ping")
        await asyncio.wait_for(waiter, 10)
        await ws.send("pong-received")
        await echo(ws)
    elif path.startswith("/close/"):
        code = int(path.rsplit("/", 1)[1])
        await ws.close(code, "bye %d" % code)
        answered = ws.close_rcvd.code if ws.close_rcvd is not None else -1
        print("closed %d" % answered, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None, compression=None, close_timeout=5) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
    asyncio.run(main())
