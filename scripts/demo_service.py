"""A small VPN service on loopback, for trying pavrin here and for the journey tests.

One HTTPS server (a CA and certificate made with openssl) answers the subscription link,
the probe endpoints ("/generate_204") and both geolocation services ("/?lang=..." and
"/json"); one SOCKS5 "VPN server" per country listens on its own loopback address
(127.0.0.11, 127.0.0.12, ...) and dials out from that same address, so the geolocation
answer tells which server the traffic left through; a plain HTTP "site" gives something to
fetch through the connection. Nothing listens or dials beyond 127.0.0.0/8.
"""

import base64
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import time

# code, flag, city, latitude, longitude, added delay per answer (ms)
COUNTRIES = [
    ("DE", "Frankfurt", 50.11, 8.68, 15),
    ("NL", "Amsterdam", 52.37, 4.90, 40),
    ("FI", "Helsinki", 60.17, 24.94, 70),
    ("US", "New York", 40.71, -74.01, 110),
    ("JP", "Tokyo", 35.68, 139.69, 160),
]
HOME = ("PT", "Lisbon", 38.72, -9.14)
TOKEN = "demo-7f3a"


def flag(code):
    return "".join(chr(0x1F1E6 + ord(c) - ord("A")) for c in code)


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost; returns (ca, cert, key)."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")

    def run(*args):
        subprocess.run(args, check=True, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "30", "-subj", "/CN=Pavrin demo VPN CA", "-keyout", ca_key,
        "-out", ca_pem)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", cert)
    return ca_pem, cert, key


def write_outside_services(path, base, ca_file):
    """An outside-services file that points every service the engine asks at the loopback
    HTTPS server `base` ("https://127.0.0.1:PORT", trusted through `ca_file`): the probes, both
    geolocation services and the health check's reachability targets, so that nothing asks
    the public internet."""
    port = base.rsplit(":", 1)[1]
    with open(path, "w") as f:
        json.dump({"probe_endpoints": [base, f"https://localhost:{port}"],
                   "geo_primary": base, "geo_fallback": base,
                   "reachability_targets": [f"127.0.0.1:{port}", f"localhost:{port}",
                                            f"127.0.0.1:{port}"],
                   "ca_file": ca_file}, f, indent=2)


def _loopback(host):
    """The loopback address a SOCKS target names, or None (nothing leaves the machine)."""
    if host in ("localhost", "localhost."):
        return "127.0.0.1"
    try:
        packed = socket.inet_pton(socket.AF_INET, host)
        return host if packed[0] == 127 else None
    except OSError:
        pass
    return "::1" if host == "::1" else None


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class VpnServer:
    """A SOCKS5 server (no authentication, CONNECT only) on its own loopback address."""

    def __init__(self, address, delay_ms):
        self.address = address
        self.delay = delay_ms / 1000.0
        self.port = 0
        self.connects = 0
        self._lock = threading.Lock()
        self._listener = None
        self._open = set()

    def start(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.address, self.port))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    @property
    def up(self):
        return self._listener is not None

    def stop(self):
        """The server dies: the port refuses and open connections drop."""
        with self._lock:
            listener, self._listener = self._listener, None
            open_now, self._open = list(self._open), set()
        if listener:
            listener.shutdown(socket.SHUT_RDWR)
            listener.close()
        for s in open_now:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _track(self, *socks):
        with self._lock:
            if self._listener is None:
                return False
            self._open.update(socks)
            return True

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        target = None
        try:
            if not self._track(client):
                return
            head = _read_exact(client, 2)
            _read_exact(client, head[1])
            client.sendall(b"\x05\x00")
            ver, cmd, _, atyp = _read_exact(client, 4)
            if atyp == 1:
                host = socket.inet_ntop(socket.AF_INET, _read_exact(client, 4))
            elif atyp == 3:
                host = _read_exact(client, _read_exact(client, 1)[0]).decode("ascii", "replace")
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, _read_exact(client, 16))
            else:
                return
            port = int.from_bytes(_read_exact(client, 2), "big")
            address = _loopback(host)
            if ver != 5 or cmd != 1 or address is None:
                client.sendall(b"\x05\x02\x00\x01" + bytes(6))
                return
            time.sleep(self.delay)
            try:
                if address == "::1":
                    target = socket.create_connection((address, port), timeout=10)
                else:
                    # Dial from our own address: the geolocation service sees which server.
                    target = socket.create_connection((address, port), timeout=10,
                                                      source_address=(self.address, 0))
            except OSError:
                client.sendall(b"\x05\x05\x00\x01" + bytes(6))
                return
            with self._lock:
                self.connects += 1
            if not self._track(target):
                return
            client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + bytes(2))
            self._relay(client, target)
        except (OSError, ConnectionError):
            pass
        finally:
            for s in (client, target):
                if s is not None:
                    with self._lock:
                        self._open.discard(s)
                    s.close()

    def _relay(self, client, target):
        peers = {client: target, target: client}
        while True:
            readable, _, _ = select.select(list(peers), [], [], 60)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                if s is target and self.delay:
                    time.sleep(self.delay / 2)  # a longer way back
                peers[s].sendall(data)


class _Https(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext: the handshake runs on the request's own thread

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(30)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except OSError:
                return
        super().finish_request(request, client_address)


class _Site(http.server.BaseHTTPRequestHandler):
    """A plain HTTP site: "/" a page, "/stream?seconds=N" a slow download of N seconds."""

    protocol_version = "HTTP/1.0"

    def do_GET(self):
        if self.path.startswith("/stream"):
            seconds = 5.0
            if "seconds=" in self.path:
                seconds = float(self.path.split("seconds=", 1)[1].split("&")[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            end = time.monotonic() + seconds
            chunk = b"x" * 65536
            try:
                while time.monotonic() < end:
                    self.wfile.write(chunk)
                    time.sleep(0.05)
            except OSError:
                pass
            return
        body = b"<html><body><h1>Hello from the loopback site</h1></body></html>\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class VpnService:
    def __init__(self, folder, countries=COUNTRIES, port=0, quiet=True):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.countries = list(countries)
        self.quiet = quiet
        self.servers = [VpnServer(f"127.0.0.{11 + i}", c[4]) for i, c in enumerate(countries)]
        self.subscription_status = 200  # anything else: the subscription answers that status
        self.requests = []  # (path, headers) of subscription requests
        self._port = port
        self._https = None
        self._site = None

    # -- addresses -------------------------------------------------------------------
    @property
    def port(self):
        return self._https.server_address[1]

    @property
    def link(self):
        return f"https://127.0.0.1:{self.port}/api/sub/{TOKEN}"

    @property
    def site_url(self):
        return f"http://127.0.0.1:{self._site.server_address[1]}"

    def country_of(self, address):
        for server, c in zip(self.servers, self.countries):
            if server.address == address:
                return c
        return HOME

    # -- the subscription ------------------------------------------------------------
    def configurations(self):
        configs = []
        for server, (code, city, *_rest) in zip(self.servers, self.countries):
            configs.append({
                "remarks": f"{flag(code)} {city}",
                "outbounds": [
                    {"tag": "proxy", "protocol": "socks",
                     "settings": {"servers": [{"address": server.address, "port": server.port}]}},
                    {"tag": "direct", "protocol": "freedom"},
                    {"tag": "block", "protocol": "blackhole"},
                ],
            })
        return configs

    def subscription_body(self):
        """The subscription's answer as sent: built per request, as the servers may change."""
        return json.dumps(self.configurations()).encode()

    def _handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def _json(self, value):
                self._answer(200, json.dumps(value).encode(), [("Content-Type", "application/json")])

            def do_GET(self):
                path = self.path
                if path == "/generate_204":
                    return self._answer(204)
                if path.startswith("/?lang="):
                    code, city, lat, lon = service.country_of(self.client_address[0])[:4]
                    return self._json({"success": True, "ip": self.client_address[0],
                                       "country_code": code, "city": city,
                                       "latitude": lat, "longitude": lon})
                if path == "/json":
                    code, city, lat, lon = service.country_of(self.client_address[0])[:4]
                    return self._json({"ip": self.client_address[0], "country": code,
                                       "city": city, "loc": f"{lat},{lon}"})
                if path == f"/api/sub/{TOKEN}/json":
                    return self._subscription()
                self._answer(404)

            def _subscription(self):
                device = {h: self.headers.get(h, "") for h in
                          ("x-hwid", "x-device-os", "x-ver-os", "x-device-model")}
                service.requests.append((self.path, dict(self.headers.items())))
                if not service.quiet:
                    print(f"subscription asked by {json.dumps(device)}", flush=True)
                if not all(device.values()) or device["x-device-os"] != "macOS":
                    return self._answer(400, b"device headers missing\n")
                if service.subscription_status != 200:
                    return self._answer(service.subscription_status, b"service trouble\n")
                body = service.subscription_body()
                title = "base64:" + base64.b64encode("Loopback VPN".encode()).decode()
                self._answer(200, body, [
                    ("Content-Type", "application/json"),
                    ("profile-title", title),
                    ("profile-update-interval", "12"),
                    ("subscription-userinfo",
                     "upload=1073741824; download=5368709120; total=107374182400; "
                     "expire=1893456000"),
                ])

            def log_message(self, *_):
                pass

        return Handler

    # -- life ------------------------------------------------------------------------
    def start(self):
        self.ca_file, cert, key = make_certificates(self.folder)
        for server in self.servers:
            server.start()
        self._https = _Https(("127.0.0.1", self._port), self._handler())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self._https.tls = context
        self._site = _Https(("127.0.0.1", 0), _Site)
        for server in (self._https, self._site):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        self.outside_services = os.path.join(self.folder, "outside-services.json")
        write_outside_services(self.outside_services, f"https://127.0.0.1:{self.port}",
                               self.ca_file)
        return self

    def stop(self):
        for server in (self._https, self._site):
            if server:
                server.shutdown()
                server.server_close()
        for server in self.servers:
            server.stop()
