"""A forwarding HTTP proxy on 127.0.0.1, for tests and benchmarks.

    with ForwardingProxy() as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        ...                                   # run a client through it
        proxy.forwarded                       # (method, address) of each request

It takes requests in absolute form ("PUT http://127.0.0.1:8000/uploads/1/x.png
HTTP/1.1"), as a client sends them to the proxy its HTTP_PROXY names, and
forwards each, GET, PUT or POST, to its address on a connection of its own.
The answer goes back to the client as it comes, byte for byte: one that
trickles reaches the client trickling, and one that breaks off (or never
comes) breaks the client's connection. Client connections are kept alive
between requests, as a real proxy keeps them. A tunnel (CONNECT) is not
made: it is refused, or, once `stall_tunnels()` was called, never answered.
"""
import socket
import socketserver
import threading
from urllib.parse import urlsplit

# Hop-by-hop headers: they concern the client's connection to the proxy.
HOP_HEADERS = {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "transfer-encoding"}


class ForwardingProxy:
    def __init__(self):
        self.forwarded = []
        self._tunnels_stalled = False
        self._closing = threading.Event()
        self._lock = threading.Lock()
        self._open = set()
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                proxy._track(self.connection, True)
                try:
                    while proxy._forward_one(self.rfile, self.connection):
                        pass
                except OSError:  # the client went away
                    pass
                finally:
                    proxy._track(self.connection, False)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            block_on_close = False

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True).start()

    def stall_tunnels(self):
        """Hold every later CONNECT unanswered until the proxy closes."""
        self._tunnels_stalled = True

    def close(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            held = list(self._open)
        for sock in held:  # requests still waiting for the service
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _track(self, sock, is_open):
        with self._lock:
            (self._open.add if is_open else self._open.discard)(sock)

    def _forward_one(self, rfile, client):
        """Forwards one request and relays its answer; False once the
        client's connection is to be closed."""
        line = rfile.readline()
        if not line.strip():
            return False
        method, address, _ = line.decode("latin-1").split()
        headers = _read_headers(rfile)
        body = _read_body(rfile, headers)
        if method == "CONNECT" and self._tunnels_stalled:
            with self._lock:
                self.forwarded.append((method, address))
            self._closing.wait()
            return False
        if method not in ("GET", "PUT", "POST"):
            client.sendall(b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n")
            return True
        with self._lock:
            self.forwarded.append((method, address))
        target = urlsplit(address)
        path = (target.path or "/") + ("?" + target.query if target.query else "")
        kept = [(name, value) for name, value in headers if name.lower() not in HOP_HEADERS | {"content-length"}]
        head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % h for h in kept)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        try:
            upstream = socket.create_connection((target.hostname, target.port or 80))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return True
        self._track(upstream, True)
        try:
            upstream.sendall(head.encode("latin-1") + body)
            return _relay_answer(upstream, client)
        except OSError:  # the service dropped the request
            return False
        finally:
            self._track(upstream, False)
            upstream.close()


def _read_headers(rfile):
    headers = []
    while True:
        line = rfile.readline().decode("latin-1")
        if line in ("\r\n", "\n", ""):
            return headers
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))


def _header(headers, wanted):
    return next((value for name, value in headers if name.lower() == wanted), None)


def _read_body(rfile, headers):
    if (_header(headers, "transfer-encoding") or "").lower() == "chunked":
        chunks = []
        while True:
            size = int(rfile.readline().split(b";")[0], 16)
            chunk = rfile.read(size + 2)[:size]
            if size == 0:
                return b"".join(chunks)
            chunks.append(chunk)
    length = int(_header(headers, "content-length") or 0)
    return rfile.read(length) if length else b""


def _relay_answer(upstream, client):
    """Passes the answer on as it arrives. True when it came whole and said
    how long it was (the client's connection can carry the next request)."""
    received, expected = b"", None
    while expected is None or len(received) < expected:
        data = upstream.recv(65536)
        if not data:  # broken off, or never sent
            return False
        client.sendall(data)
        received += data
        if expected is None and b"\r\n\r\n" in received:
            head, _, _ = received.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")[1:]
            length = _header([(n.strip(), v.strip()) for n, _, v in (l.partition(":") for l in lines)],
                             "content-length")
            if length is None:  # the answer ends when the service closes
                expected = float("inf")
            else:
                expected = len(head) + 4 + int(length)
    return True
