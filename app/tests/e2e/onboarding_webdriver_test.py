#!/usr/bin/env python3
"""End to end: onboarding in the real `pavrin` window, driven through WebKitWebDriver.

A loopback HTTPS subscription service (its own CA, which pavrin trusts through the CA file
that PAVRIN_OUTSIDE_SERVICES names) wants the device headers. The test types links into the
onboarding field and presses the add button as a user does: a 404 and a malformed body show
their texts, the device limit shows its view, a good link shows the check steps and then the
server list; the Account drawer's refresh asks the service again.
"""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "shell", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import demo_service  # noqa: E402
import webdriver_test  # noqa: E402
from waits import describe_log, scaled, wait_for  # noqa: E402
from webdriver_test import (ELEMENT, check, click_fresh, end_session,  # noqa: E402
                            launch_driver, run_failed, type_fresh, window_test_options)
from pavrin_webdriver_test import Session  # noqa: E402

DEVICE_HEADERS = ("x-hwid", "x-device-os", "x-ver-os", "x-device-model")
TEXTS = {  # the page's texts in either language
    "http404": ("Subscription not found. Make sure you copied the whole link.",
                "Подписка не найдена. Проверьте, что ссылка скопирована целиком."),
    "parse": ("Couldn’t read the subscription. Please contact support.",
              "Не удалось прочитать подписку. Напишите в поддержку."),
}


def make_certificates(folder):
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    p = lambda n: os.path.join(folder, n)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-days", "2", "-subj", "/CN=e2e CA", "-keyout", p("ca.key"), "-out", p("ca.pem"))
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=localhost", "-keyout", p("server.key"), "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
        p("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"),
        "-out", p("server.pem"))
    return p("ca.pem"), p("server.pem"), p("server.key")


def servers_body():
    flags = ["\U0001F1E9\U0001F1EA", "\U0001F1F3\U0001F1F1", "\U0001F1EB\U0001F1EE"]
    return json.dumps([{
        "remarks": f"{flag} Server {i + 1}",
        "outbounds": [{"tag": "proxy", "protocol": "socks",
                       "settings": {"servers": [{"address": "127.0.0.1", "port": 9}]}}],
    } for i, flag in enumerate(flags)]).encode()


class Service:
    """The subscription service: /ok, /limit, /broken; anything else 404."""

    def __init__(self, folder):
        ca, cert, key = make_certificates(folder)
        self.ca = ca
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if not self.path.startswith("/api/sub/"):  # the probes and lookups
                    self.send_response(204 if self.path == "/generate_204" else 404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                headers = {h: self.headers.get(h) for h in DEVICE_HEADERS}
                owner.requests.append((self.path, headers))
                if not all(headers.values()) or headers["x-device-os"] != "macOS":
                    self.send_error(400)
                    return
                if self.path == "/api/sub/limit/json":
                    self.send_response(403)
                    self.send_header("x-hwid-max-reached", "true")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                bodies = {"/api/sub/ok/json": servers_body(), "/api/sub/broken/json": b"<html>"}
                body = bodies.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("subscription-userinfo",
                                 "upload=10; download=20; total=1000000; expire=1893456000")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base(self):
        return f"https://127.0.0.1:{self.server.server_address[1]}"

    def link(self, token):
        return f"{self.base()}/api/sub/{token}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Page:
    """The window's page as a user reaches it: elements, typing, clicks."""

    def __init__(self, session):
        self.s = session
        self.d = session.d

    def element(self, css):
        found = self.d.call("POST", f"/session/{self.d.session}/element",
                            {"using": "css selector", "value": css})
        if not isinstance(found, dict) or ELEMENT not in found:
            raise RuntimeError(f"no element {css}: {found!r}")
        return found[ELEMENT]

    def click(self, css):
        click_fresh(self.d, lambda: self.element(css), css, css=css)

    def type(self, css, text):
        type_fresh(self.d, lambda: self.element(css), text, css, clear=True)

    def js(self, expression):
        body = {"script": f"return ({expression});", "args": []}
        return self.d.call("POST", f"/session/{self.d.session}/execute/sync", body, 30)

    def wait(self, expression, timeout=30):
        """The expression's value once it is truthy; its last value at the deadline."""
        return wait_for(expression[:160], lambda: self.js(expression), timeout, 0.1)

    def add(self, link):
        self.type("#subUrl", link)
        self.click("#onbForm button[type=submit]")


def main():
    opts = window_test_options("--pavrin", screenshot=False)
    if opts is None:
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-onboarding.")
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "Library", "Application Support", "net.pavrin.macos"))
    service = Service(tmp)
    services_file = os.path.join(tmp, "services.json")
    demo_service.write_outside_services(services_file, service.base(), service.ca)
    status_file = os.path.join(tmp, "status")
    wrapper = os.path.join(tmp, "pavrin-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{opts.pavrin}" "$@"\necho $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)
    env = dict(os.environ)
    env.update({"HOME": home, "NO_AT_BRIDGE": "1", "PAVRIN_OUTSIDE_SERVICES": services_file,
                "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache"})

    # The subscription is sealed with a keychain key: a keyring on this test's own bus, in its
    # temporary data folder, unlocked with a throwaway password. It leaves with the bus.
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=b"pavrin-onboarding", env=env, capture_output=True, timeout=scaled(30))
    describe_log(os.path.join(home, "Library", "Application Support", "net.pavrin.macos",
                              "pavrin.log"))

    driver_proc, d = launch_driver(opts.driver, env)
    try:
        s = Session(d, wrapper, status_file, [])
        page = Page(s)
        s.listen("sub_step")
        check("onboarding shows without a subscription",
              page.wait("!document.getElementById('onbForm').hidden") is True)

        page.add(service.link("missing"))
        err = page.wait("!document.getElementById('onbErr').hidden && "
                        "document.getElementById('onbErr').textContent")
        check("a 404 shows its text", err in TEXTS["http404"], err)

        page.add(service.link("broken"))
        err = page.wait("document.getElementById('onbErr').textContent !== "
                        f"{json.dumps(err)} && document.getElementById('onbErr').textContent")
        check("a malformed body shows its text", err in TEXTS["parse"], err)

        page.add(service.link("limit"))
        check("the device limit shows its view",
              page.wait("!document.getElementById('onbLimit').hidden") is True)

        before = len(s.events("sub_step"))
        page.add(service.link("ok"))
        check("the check steps show", page.wait(
            "!document.getElementById('onbCheck').hidden || "
            "!document.getElementById('vMain').hidden") is True)
        groups = page.wait("!document.getElementById('vMain').hidden && "
                           "document.querySelectorAll('#list [data-act=group]').length")
        check("the server list shows", groups == 3, page.js(
            "[document.getElementById('vMain').hidden, document.getElementById('onb').hidden, "
            "document.getElementById('list').innerText.slice(0, 300), "
            "document.getElementById('onbErr').textContent, document.getElementById('onbLimit').hidden]")
            + [json.dumps(s.invoke("get_state"))[:600]])
        steps = s.events("sub_step")[before:]
        check("sub_step fetch, then servers", steps == ["fetch", "servers"], steps)
        check("every request carried the device headers",
              len(service.requests) == 4 and all(all(h.values()) for _, h in service.requests),
              service.requests)

        asked = len(service.requests)
        page.wait("!document.getElementById('btnAccount').hidden")
        page.click("#btnAccount")
        # The drawer slides in; its button can be pressed once it stands inside the window.
        page.wait("(() => { const b = document.querySelector('#dAccount [data-refresh-sub]');"
                  " if (!b) return false; const r = b.getBoundingClientRect();"
                  " return r.width > 0 && r.left >= 0 && r.right <= innerWidth &&"
                  " document.getAnimations().every((a) => a.playState !== 'running'); })()")
        page.click("#dAccount [data-refresh-sub]")
        check("the Account drawer's refresh asks the service again",
              wait_for("the service asked again", lambda: len(service.requests) > asked, 30, 0.1))
        check("the refresh ends", page.wait(
            "![...document.querySelectorAll('[data-refresh-sub]')]"
            ".some((b) => b.classList.contains('spinning'))") is True)

        s.invoke_ending("quit_app")
        check("quit_app exits with status 0", s.wait_status() == 0)
        s.end()
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        end_session(d, driver_proc)
        service.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
