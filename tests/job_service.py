"""A stand-in for the job service on 127.0.0.1, for tests and benchmarks.

    with JobService() as service:
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        ...                                   # run a client against it
        service.requests                      # every request, in arrival order
        service.bodies("batch")               # JSON bodies sent to one endpoint
        service.payloads()                    # step payloads of accepted batches

Endpoints, named as in ENDPOINTS: "start", "upload", "batch" and "end"
under `base_url`, and "file" for the uploads (PUT to an upload address).
Unless scripted, the service answers like the real one: "start" with a new
job id ("job-1", ...) and a report address, "upload" with an upload address
on this server (on the second origin `foreign_url` when `foreign_uploads` is
true) and a key ("key-1", ...), everything else with 200 and {}. The second
origin (same host, other port) answers uploads the same way; other paths get
404.

Scripting: `service.script("batch", None, 400, Answer(503, retry_after=2),
Answer(drop=True), Answer(delay=3))` queues answers for one endpoint; each
request to it takes the next one (None: the default answer), and the
defaults return when they run out.
An Answer can refuse or fail (any status), answer with Retry-After, stall
(`delay` seconds before answering), drop the connection without an answer,
hold its answer until a `threading.Event` is set (`hold`), send its
"headers" or its "body" one byte a second (`trickle`), close the
connection halfway through its body (`cut`), or add header lines as they
are (`header_lines`: a line without a colon is malformed). With
`default_body`, it carries the body the service would have answered
(an upload address and key, a job id), after its own waits. `service.delay`,
a function returning seconds, delays every default answer (random latency).
`service.outage(seconds)` drops every connection, on both origins, from now
for that long, as a service that went away would; `service.outage(seconds,
503)` answers every request with 503 instead, as a service restarting.

`service.refused_steps` ({step: status}) refuses, with that status, every
batch that holds one of those steps, as a service refuses a record it will
never take (too large, or invalid). `service.upload_query` is appended to
every upload address (a presigned address carries its signature there).
`service.stall()` holds every later request except the job start without an
answer until `service.release()`, which drops them: a service that stopped
answering.
"""
import json
import os
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional

ENDPOINTS = {
    "start": "/api/events/job/start",
    "upload": "/api/events/job/upload",
    "batch": "/api/events/job/record/batch",
    "end": "/api/events/job/end",
}
UPLOAD_PREFIX = "/uploads/"


@dataclass
class Answer:
    """One scripted answer. A body of None answers {}."""

    status: int = 200
    json: object = None
    headers: dict = field(default_factory=dict)
    retry_after: Optional[str] = None
    delay: float = 0.0
    drop: bool = False
    hold: Optional[threading.Event] = None
    trickle: Optional[str] = None  # "headers" or "body"
    cut: bool = False
    header_lines: list = field(default_factory=list)
    default_body: bool = False


@dataclass
class Request:
    """One request as it arrived. `status` is what it was answered (None
    when the connection was dropped); `origin` is "service" or "foreign"."""

    method: str
    path: str
    endpoint: Optional[str]
    headers: dict  # lower-case names
    body: bytes
    origin: str
    status: Optional[int] = None

    def json(self):
        return json.loads(self.body)


class JobService:
    def __init__(self):
        self.requests = []
        self.foreign_uploads = False
        self.delay: Optional[Callable[[], float]] = None
        self.refused_steps = {}
        self.upload_query = ""
        self._stalled = None
        self._closed = threading.Event()
        self._down_until = 0.0
        self._down_status = None
        self._lock = threading.Lock()
        self._scripts = {}
        self._jobs = 0
        self._uploads = 0
        self._servers = [self._serve("service"), self._serve("foreign")]
        self.url = "http://127.0.0.1:%d" % self._servers[0].server_address[1]
        self.foreign_url = "http://127.0.0.1:%d" % self._servers[1].server_address[1]
        self.base_url = self.url + "/api"

    # ------------------------------------------------------------ scripting
    def script(self, endpoint, *answers):
        """Queue answers for one endpoint of ENDPOINTS or "file": a status,
        an Answer, or None for the default answer."""
        with self._lock:
            queue = self._scripts.setdefault(endpoint, [])
            queue.extend(a if isinstance(a, Answer) or a is None else Answer(a) for a in answers)

    def outage(self, seconds, status=None):
        """Drop every request that arrives in the next `seconds`, or answer
        it with `status` (503: a service restarting)."""
        self._down_status = status
        self._down_until = time.monotonic() + seconds

    def stall(self):
        """Hold every later request but the job start, unanswered."""
        self._stalled = threading.Event()

    def release(self):
        """End a stall: the held requests are dropped, later ones answered."""
        stalled, self._stalled = self._stalled, None
        if stalled is not None:
            stalled.set()

    def outage_running(self):
        return time.monotonic() < self._down_until

    # -------------------------------------------------------------- reading
    def of(self, endpoint):
        """The requests made to one endpoint, in arrival order."""
        with self._lock:
            return [r for r in self.requests if r.endpoint == endpoint]

    def bodies(self, endpoint):
        return [r.json() for r in self.of(endpoint)]

    def payloads(self):
        """Every step payload of the batches the service accepted."""
        return [p for r in self.of("batch") if r.status == 200 for p in r.json()["batch"]]

    def endpoints(self):
        with self._lock:
            return [r.endpoint for r in self.requests]

    def close(self):
        self._closed.set()
        self.release()
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------- serving
    def _serve(self, origin):
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as the real service
            # Headers and body leave in separate writes; without this, each
            # answer waits for the client's delayed acknowledgement (~40 ms).
            disable_nagle_algorithm = True

            def do_POST(self):
                service._handle(self, origin)

            do_PUT = do_GET = do_POST

            def log_message(self, *args):
                pass

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.block_on_close = False
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
        return server

    def _endpoint(self, method, path):
        if method == "PUT" and path.startswith(UPLOAD_PREFIX):
            return "file"
        for name, endpoint_path in ENDPOINTS.items():
            if path == endpoint_path and method == "POST":
                return name
        return None

    def _handle(self, handler, origin):
        body = _read_body(handler)
        endpoint = self._endpoint(handler.command, handler.path)
        if origin == "foreign" and endpoint != "file":
            endpoint = None
        record = Request(handler.command, handler.path, endpoint,
                         {k.lower(): v for k, v in handler.headers.items()}, body, origin)
        with self._lock:
            self.requests.append(record)
            down = self.outage_running()
            if down and self._down_status is None:
                handler.close_connection = True
                return
            stalled = self._stalled if endpoint != "start" else None
            scripted = self._scripts.get(endpoint)
            answer = scripted.pop(0) if scripted and stalled is None and not down else None
        if stalled is not None:
            stalled.wait()
            handler.close_connection = True
            return
        if down:
            answer = Answer(self._down_status)
        if answer is not None and answer.default_body:
            answer.json = self._default(endpoint, record).json
        if answer is None and endpoint == "batch":
            answer = self._refusal(record)
        if answer is None:  # not scripted, or scripted as the default
            answer = self._default(endpoint, record)
            if self.delay is not None:
                answer.delay = self.delay()
        if answer.hold is not None:
            answer.hold.wait()
        if answer.delay:
            time.sleep(answer.delay)
        if answer.drop:
            handler.close_connection = True
            return
        record.status = answer.status
        payload = json.dumps({} if answer.json is None else answer.json).encode()
        if answer.trickle or answer.cut or answer.header_lines:
            self._send_by_hand(handler, answer, payload)
            return
        try:
            handler.send_response(answer.status)
            for name, value in answer.headers.items():
                handler.send_header(name, value)
            if answer.retry_after is not None:
                handler.send_header("Retry-After", answer.retry_after)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(payload)))
            handler.end_headers()
            handler.wfile.write(payload)
        except OSError:  # the client gave up (time-out) before the answer
            handler.close_connection = True

    def _send_by_hand(self, handler, answer, payload):
        """An answer whose headers or body come one byte a second, whose
        body stops halfway and the connection with it, or whose header lines
        are sent as they are."""
        handler.close_connection = True
        if answer.trickle == "body":
            payload += b" " * 300  # JSON may end in blanks: a body that lasts minutes
        head = ("HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
                % (answer.status, len(payload), "".join(line + "\r\n" for line in answer.header_lines))).encode()
        if answer.cut:
            head, slow = head + payload[:len(payload) // 2], b""
        elif answer.trickle == "headers":
            head, slow = b"", head + payload
        elif answer.trickle == "body":
            slow = payload
        else:
            head, slow = head + payload, b""
        try:
            handler.wfile.write(head)
            handler.wfile.flush()
            for byte in slow:
                if self._closed.wait(1.0):
                    return
                handler.wfile.write(bytes([byte]))
                handler.wfile.flush()
        except OSError:  # the client gave up
            pass

    def _refusal(self, record):
        """The answer to a batch that holds a refused step, else None."""
        for payload in record.json()["batch"]:
            status = self.refused_steps.get(payload["step"])
            if status is not None:
                return Answer(status)
        return None

    def _default(self, endpoint, record):
        if endpoint == "start":
            with self._lock:
                self._jobs += 1
                job_id = "job-%d" % self._jobs
            return Answer(json={"job_id": job_id, "report_url": self.url + "/report/" + job_id})
        if endpoint == "upload":
            with self._lock:
                self._uploads += 1
                n = self._uploads
            base = self.foreign_url if self.foreign_uploads else self.url
            name = record.json()["entity_name"]
            address = "%s%s%d/%s%s" % (base, UPLOAD_PREFIX, n, name, self.upload_query)
            return Answer(json={"upload_url": address, "key": "key-%d" % n})
        if endpoint is None:
            return Answer(404)
        return Answer()


def _read_body(handler):
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        chunks = []
        while True:
            size = int(handler.rfile.readline().split(b";")[0], 16)
            chunk = handler.rfile.read(size + 2)[:size]
            if size == 0:
                break
            chunks.append(chunk)
        return b"".join(chunks)
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


def sockets_to(*ports):
    """This process's TCP sockets connected to one of `ports` (as a client
    counts what it left open)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[9] in inodes and int(fields[2].rsplit(":", 1)[1], 16) in ports:
                    count += 1
    return count
