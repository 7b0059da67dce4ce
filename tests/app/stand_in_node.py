#!/usr/bin/python3
# A stand-in for `merva --node-directory DIR run --allow-stdin-close` in the
# gateway manager's tests: it records each launch, takes running.process,
# serves GET / on 127.0.0.1 at the port named by DIR/port, and writes
# node.url once bound. DIR/ignore-term makes it ignore SIGTERM.
import ctypes, http.server, os, signal, sys, time

args = sys.argv[1:]
if args[:1] == ["create-client"]:
    with open(os.environ["STAND_IN_LOG"], "a") as log:
        log.write("\n".join(args) + "\n")
    sys.stderr.write(os.environ.get("STAND_IN_STDERR", ""))
    sys.exit(int(os.environ.get("STAND_IN_EXIT", "0")))

assert args[0] == "--node-directory" and args[2:] == ["run", "--allow-stdin-close"], args
node = args[1]
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # ends with the test that started it
with open(os.path.join(node, "launches"), "a") as log:
    log.write("%d\n" % os.getpid())
if os.path.exists(os.path.join(node, "ignore-term")):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if os.path.exists(os.path.join(node, "exit-at-once")):
    sys.exit(3)
port = int(open(os.path.join(node, "port")).read())

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass

server = http.server.HTTPServer(("127.0.0.1", port), Handler)
with open(os.path.join(node, "running.process"), "w") as f:
    f.write("%d %f\n" % (os.getpid(), time.time()))
with open(os.path.join(node, "node.url"), "w") as f:
    f.write("http://127.0.0.1:%d/\n" % port)
print("listening on", port, flush=True)
server.serve_forever()
