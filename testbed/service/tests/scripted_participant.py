"""A second participant for tests of a client against the running service:
logs in, opens its websocket and joins a conference with an offer, prints
"joined" and stays until it is ended.

    /usr/bin/python3 scripted_participant.py --ready READY --ca CA \
        --account bob --password pw --conference 9001
"""

import argparse
import asyncio
import json
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import RestClient, WsClient  # noqa: E402


async def run(args):
    with open(args.ready) as f:
        ready = json.load(f)
    service = types.SimpleNamespace(ready=ready, tls={"ca": args.ca})
    key = await asyncio.to_thread(RestClient(service).login, args.account, args.password)
    if key is None:
        print("login refused", flush=True)
        return 1
    ws = await WsClient(service, key, args.uri).connect()
    await ws.send("OFFER", "SUB_INVITE", "scripted-" + args.account, args.conference + "@CONFNO",
                  sdp=ws.offer_sdp())
    await ws.expect("NOTIFY", "SUB_TRYING")
    await ws.expect("ANSWER", "SUB_INVITE")
    print("joined", flush=True)
    # Stays in the conference until the test ends the process.
    await asyncio.get_running_loop().create_future()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--ready", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--password", default="")
    parser.add_argument("--uri", required=True)
    parser.add_argument("--conference", required=True)
    return asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
