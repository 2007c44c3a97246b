"""A stand-in for the error-monitoring service's ingest on 127.0.0.1.

    with MonitoringIngest() as ingest:
        dsn = ingest.dsn(1)               # a client address of project 1
        dsn = ingest.dsn(1, "localhost")  # the same, under another host name
        ...                               # clients send envelopes to it
        ingest.events(1)                  # event payloads project 1 received

One server takes the envelopes of every project, told apart by the project
id in the path ("/api/<project>/envelope/"), as the real service does. It
answers 200 to every envelope, after `ingest.delay` seconds, and 404 to
anything else. A client's SDK
records no breadcrumb for requests to its own address's host name, so two
clients that should see each other's requests use different names.
"""
import gzip
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENVELOPE_PATH = re.compile(r"^/api/(\d+)/envelope/$")
PUBLIC_KEY = "0123456789abcdef0123456789abcdef"


def envelope_items(body):
    """(item header, payload bytes) of each item of an envelope."""
    _, _, rest = body.partition(b"\n")
    items = []
    while rest.strip():
        header_line, _, rest = rest.partition(b"\n")
        header = json.loads(header_line)
        if "length" in header:
            payload, rest = rest[:header["length"]], rest[header["length"]:]
            rest = rest[1:] if rest.startswith(b"\n") else rest
        else:
            payload, _, rest = rest.partition(b"\n")
        items.append((header, payload))
    return items


class MonitoringIngest:
    def __init__(self):
        self._lock = threading.Lock()
        self._events = {}
        self.delay = 0
        ingest = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                match = ENVELOPE_PATH.match(self.path.split("?")[0])
                if match:
                    time.sleep(ingest.delay)
                    ingest._receive(int(match[1]), body)
                self.send_response(200 if match else 404)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def _receive(self, project, body):
        events = [json.loads(payload) for header, payload in envelope_items(body) if header.get("type") == "event"]
        with self._lock:
            self._events.setdefault(project, []).extend(events)

    def dsn(self, project, host=None):
        return self.url(f"/{project}", host).replace("://", f"://{PUBLIC_KEY}@", 1)

    def url(self, path, host=None):
        """An address on the ingest; `host` names it ("localhost"), else its IP."""
        address, port = self._server.server_address
        return f"http://{host or address}:{port}{path}"

    def events(self, project):
        with self._lock:
            return list(self._events.get(project, []))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
