"""The other end of `merva invite` and `merva create-client --join` in the
invite tests: the Debian code-exchange client, driven as either side.

  wormhole_peer.py RELAY APPID join CODE INTRO
      set CODE, send the JSON INTRO, print "received: <json>" for each of
      the two messages that arrive;
  wormhole_peer.py RELAY APPID invite INTRO SETTINGS
      allocate a code and print "code: <code>", send the JSON INTRO, print
      the client's introduction as "received: <json>", send SETTINGS (any
      text), close.

Prints "error: <kind>: <text>" and exits 1 when the exchange fails.
"""
import json
import sys

from twisted.internet import defer, task
import wormhole


@defer.inlineCallbacks
def run(reactor, relay, appid, mode, args):
    w = wormhole.create(appid, relay, reactor)
    try:
        if mode == "join":
            code, intro = args
            w.set_code(code)
            w.send_message(intro.encode("utf-8"))
            for _ in range(2):
                message = yield w.get_message()
                print("received: " + message.decode("utf-8"), flush=True)
        else:
            intro, settings = args
            w.allocate_code()
            code = yield w.get_code()
            print("code: " + code, flush=True)
            w.send_message(intro.encode("utf-8"))
            message = yield w.get_message()
            print("received: " + message.decode("utf-8"), flush=True)
            w.send_message(settings.encode("utf-8"))
        yield w.close()
    except Exception as e:
        print("error: %s: %s" % (type(e).__name__, e), flush=True)
        try:
            yield w.close()
        except Exception:
            pass
        raise SystemExit(1)


def main():
    relay, appid, mode = sys.argv[1:4]
    task.react(run, (relay, appid, mode, sys.argv[4:]))


main()
