"""The code-exchange relay server of the invite tests, on 127.0.0.1 only.

Listens on a port the kernel picks, prints "port <N>" once it listens, and
runs until its standard input closes (the test that started it ended).
Its channel database lives in the directory given as the only argument.
"""
import os
import sys

from twisted.internet import reactor, stdio
from twisted.internet.protocol import Protocol
from wormhole_mailbox_server.database import create_or_upgrade_channel_db
from wormhole_mailbox_server.server import make_server
from wormhole_mailbox_server.web import make_web_server


class StopOnEof(Protocol):
    def connectionLost(self, reason):
        if reactor.running:
            reactor.stop()


def main():
    db = create_or_upgrade_channel_db(os.path.join(sys.argv[1], "relay.sqlite"))
    server = make_server(db)
    site = make_web_server(server, log_requests=False)
    port = reactor.listenTCP(0, site, interface="127.0.0.1")
    print("port %d" % port.getHost().port, flush=True)
    stdio.StandardIO(StopOnEof())
    reactor.run()


main()
