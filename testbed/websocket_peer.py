"""Websocket side of the loopback conferencing service: a websockets server
on 127.0.0.1 with a free port.

Prints the port on the first line of standard output once it listens. Then,
for every connection, "open <path>" when it arrives, "recv <binary|text>
<hex>" for every message the client sent (in order) and "gone <code>" when
it ended (the close code the client sent or answered with, -1 for none).
For a closing handshake the server started it prints "closed <code>" (the
code the client answered with). The request path picks the behaviour:

  /echo            every message is sent back as it came (text or binary)
  /fragments       sends one binary message in three fragments, then echoes
  /ping            pings with a payload; once the matching pong is back, sends
                   "pong-received", then echoes
  /close/<code>    closes at once with <code> and the reason "bye <code>"
  /script/<name>   runs the actions listed under <name> in the --script file
                   (JSON: {"name": [[action, args...], ...]}), then keeps the
                   connection open, recording what the client sends:
                     ["send", hex]           one binary message
                     ["sendsize", n, kind]   a binary message of n bytes whose
                                             first byte is kind, then 0..255 over
                     ["text", str]           one text message
                     ["ping", hex]           a ping with that payload (no wait)
                     ["close", code, reason] the closing handshake
                     ["recv"]                waits for one message of the client
                     ["drop"]                ends the TCP connection at once
                     ["silent"]              stops reading: pings go unanswered

Usage: websocket_peer.py [--cert FILE --key FILE] [--script FILE]
(TLS when a certificate is given)
"""

import argparse
import asyncio
import json
import logging
import ssl
import sys

import websockets

SCRIPTS = {}


def out(line):
    print(line, flush=True)


def record(message):
    if isinstance(message, str):
        out("recv text %s" % message.encode().hex())
    else:
        out("recv binary %s" % bytes(message).hex())


async def echo(ws):
    async for message in ws:
        await ws.send(message)


async def hold(ws):
    try:
        async for message in ws:
            record(message)
    except websockets.ConnectionClosed:
        pass


async def run_script(ws, actions):
    for action in actions:
        name, args = action[0], action[1:]
        if name == "send":
            await ws.send(bytes.fromhex(args[0]))
        elif name == "sendsize":
            size, kind = args
            await ws.send(bytes([kind]) + bytes(i & 0xFF for i in range(size - 1)))
        elif name == "text":
            await ws.send(args[0])
        elif name == "ping":
            await ws.ping(bytes.fromhex(args[0]))
        elif name == "close":
            await ws.close(args[0], args[1])
            answered = ws.close_rcvd.code if ws.close_rcvd is not None else -1
            out("closed %d" % answered)
            return
        elif name == "recv":
            record(await ws.recv())
        elif name == "drop":
            ws.transport.abort()
            return
        elif name == "silent":
            ws.transport.pause_reading()
            await asyncio.Future()
        else:
            raise ValueError("unknown action %r" % name)
    await hold(ws)


async def handler(ws, *unused):
    path = ws.path
    out("open %s" % path)
    try:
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
            out("closed %d" % answered)
        elif path.startswith("/script/"):
            await run_script(ws, SCRIPTS[path[len("/script/"):]])
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    code = ws.close_rcvd.code if ws.close_rcvd is not None else -1
    out("gone %d" % code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--script")
    args = parser.parse_args()
    if args.script:
        with open(args.script) as f:
            SCRIPTS.update(json.load(f))
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None, compression=None, close_timeout=5) as server:
        out(server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
    asyncio.run(main())
