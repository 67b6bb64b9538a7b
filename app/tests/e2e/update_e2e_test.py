#!/usr/bin/env python3
"""End to end: self-update of the real `pavrin` from a loopback HTTPS endpoint.

A test build of pavrin whose configuration carries a test key runs from a bundle in a
temporary "Applications" folder. The endpoint offers a newer test build's bundle, signed by
Debian's minisign with the test key. A refused archive leaves the bundle as it was; the signed
one replaces it, and the bundle's pavrin then reports the newer version. Runs inside
scripts/test-session with a D-Bus session bus of its own.
"""
import argparse
import base64
import hashlib
import http.server
import io
import json
import os
import platform
import plistlib
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "shell", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "scripts"))
import demo_service  # noqa: E402
import webdriver_test  # noqa: E402
from waits import describe_log  # noqa: E402
from webdriver_test import check, end_session, launch_driver, run_failed  # noqa: E402
from pavrin_webdriver_test import Session  # noqa: E402

OLD_VERSION = "0.2.13-macos.1"
NEW_VERSION = "0.2.14-macos.1"


def make_bundle(template, program, dest, version):
    """A copy of the build's bundle with `program` as its pavrin and `version` in its
    Info.plist (the updater installs only a bundle of the release's version)."""
    shutil.copytree(template, dest, symlinks=True)
    shutil.copy2(program, os.path.join(dest, "Contents", "MacOS", "pavrin"))
    info = os.path.join(dest, "Contents", "Info.plist")
    with open(info, "rb") as f:
        plist = plistlib.load(f)
    plist["CFBundleShortVersionString"] = version
    plist["CFBundleVersion"] = version
    with open(info, "wb") as f:
        plistlib.dump(plist, f)


def tar_gz(folder):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        t.add(folder, arcname=os.path.basename(folder))
    return buf.getvalue()


def sign(key, data, tmp):
    path = os.path.join(tmp, "archive")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", f"Pavrin {NEW_VERSION}"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    with open(path + ".minisig", "rb") as f:
        return f.read()


class Endpoint:
    """HTTPS on 127.0.0.1 with a self-signed certificate: the release document and the archive,
    sent without Content-Length (the connection's end closes the body)."""

    def __init__(self, tmp):
        self.cert = os.path.join(tmp, "cert.pem")
        key = os.path.join(tmp, "cert-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", self.cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        self.document = b"{}"
        self.archive = b""
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                bodies = {"/latest.json": endpoint.document,
                          "/Pavrin.app.tar.gz": endpoint.archive}
                if self.path not in bodies:  # the probes and lookups
                    self.send_response(204 if self.path == "/generate_204" else 404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = bodies[self.path]
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                for at in range(0, len(body), 16384):
                    self.wfile.write(body[at:at + 16384])
                    self.wfile.flush()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"https://127.0.0.1:{self.server.server_address[1]}{path}"

    def offer(self, archive, signature):
        self.archive = archive
        self.document = json.dumps({
            "version": NEW_VERSION, "notes": "test release", "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {f"linux-{platform.machine()}": {
                "url": self.url("/Pavrin.app.tar.gz"),
                "signature": base64.b64encode(signature).decode()}}}).encode()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def hold_lock(folder):
    """Another process holding a shared lock on `folder`, as any user who can read the folder
    can: the spare user 4242 when the test runs as root. Ends when its input is closed. Neither
    the start nor an installation waits for it."""
    def as_other_user():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(4242)
            os.setuid(4242)
    holder = subprocess.Popen(
        ["/usr/bin/flock", "--shared", folder, "/bin/sh", "-c", "echo held; exec cat >/dev/null"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=as_other_user)
    line = holder.stdout.readline().strip()
    check("another user holds the lock on the bundle's folder", line == "held", line)
    return holder


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    for name in ("--old", "--new", "--bundle", "--key"):
        ap.add_argument(name, required=True)
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-update-e2e.")
    endpoint = None
    driver_proc = d = None
    try:
        bundle = os.path.join(tmp, "Applications", "Pavrin.app")
        program = os.path.join(bundle, "Contents", "MacOS", "pavrin")
        make_bundle(opts.bundle, opts.old, bundle, OLD_VERSION)
        make_bundle(opts.bundle, opts.new, os.path.join(tmp, "release", "Pavrin.app"),
                    NEW_VERSION)
        archive = tar_gz(os.path.join(tmp, "release", "Pavrin.app"))
        signature = sign(opts.key, archive, tmp)
        make_bundle(opts.bundle, opts.old, os.path.join(tmp, "older", "Pavrin.app"), OLD_VERSION)
        older = tar_gz(os.path.join(tmp, "older", "Pavrin.app"))
        older_signature = sign(opts.key, older, tmp)
        old_digest = digest(program)

        endpoint = Endpoint(tmp)
        services = os.path.join(tmp, "services.json")
        demo_service.write_outside_services(services, endpoint.url(""), endpoint.cert)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        status_file = os.path.join(tmp, "status")
        wrapper = os.path.join(tmp, "pavrin-wrapper")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{program}" "$@"\necho $? > "{status_file}"\n')
        os.chmod(wrapper, 0o755)
        env = dict(os.environ)
        describe_log(os.path.join(home, "Library", "Application Support", "net.pavrin.macos",
                                  "pavrin.log"))
        env.update({"HOME": home, "PAVRIN_UPDATE_URL": endpoint.url("/latest.json"),
                    "PAVRIN_OUTSIDE_SERVICES": services,
                    "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                    "XDG_CACHE_HOME": f"{tmp}/cache"})
        driver_proc, d = launch_driver(opts.driver, env)

        # Neither the start nor an installation waits for a lock that anyone able to read the
        # folder can take.
        for folder in (tmp, os.path.dirname(bundle)):
            os.chmod(folder, 0o755)
        holder = hold_lock(os.path.dirname(bundle))
        s = Session(d, wrapper, status_file, [])
        s.listen("update_progress")
        s.listen("state")
        st = s.invoke("get_state")
        check("the old bundle runs the old version",
              st.get("ok") and st["value"]["version"] == OLD_VERSION, st)
        r = s.invoke("get_logs")
        check("the start logs no lock held",
              r.get("ok") and not any("update lock" in line for line in r["value"]), r)

        endpoint.offer(archive, signature)
        r = s.invoke("check_for_updates")
        check("check_for_updates finds the new version", r == {"ok": True, "value": NEW_VERSION}, r)

        flipped = bytearray(archive)
        flipped[len(flipped) // 2] ^= 1
        endpoint.offer(bytes(flipped), signature)
        r = s.invoke("install_update")
        check("a flipped byte is refused",
              not r.get("ok") and r.get("error", "").startswith(
                  "the update's signature is not valid"), r)
        check("the refused archive leaves the bundle", digest(program) == old_digest)
        check("the bundle folder holds nothing else",
              os.listdir(os.path.dirname(bundle)) == ["Pavrin.app"],
              os.listdir(os.path.dirname(bundle)))
        st = s.invoke("get_state")
        check("updating is false again", st.get("ok") and st["value"]["updating"] is False, st)

        endpoint.offer(older, older_signature)
        r = s.invoke("install_update")
        check("a signed older bundle under the new release is refused",
              not r.get("ok") and r.get("error", "").startswith(
                  f"the update holds version {OLD_VERSION}, not the release's"), r)
        check("the refused bundle leaves the old one", digest(program) == old_digest)
        check("nothing is left beside the bundle",
              os.listdir(os.path.dirname(bundle)) == ["Pavrin.app"],
              os.listdir(os.path.dirname(bundle)))

        progress_before = len(s.events("update_progress"))
        endpoint.offer(archive, signature)
        r = s.invoke("install_update")
        check("install_update answers null", r == {"ok": True, "value": None}, r)
        events = s.events("update_progress")[progress_before:]
        got = [e["got"] for e in events]
        check("update_progress comes per chunk with a growing got",
              len(got) > 1 and got == sorted(set(got)) and got[-1] == len(archive), got[-3:])
        check("total is null without Content-Length", all(e["total"] is None for e in events))
        st = s.invoke("get_state")
        check("updating stays true", st.get("ok") and st["value"]["updating"] is True, st)
        check("the bundle holds the new program", digest(program) == digest(opts.new))
        holder.stdin.close()
        holder.wait()

        s.invoke_ending("quit_app")
        check("the old program exits", s.wait_status() == 0)
        s.end()

        s = Session(d, wrapper, status_file, [])
        st = s.invoke("get_state")
        check("the new bundle's pavrin reports the new version",
              st.get("ok") and st["value"]["version"] == NEW_VERSION, st)
        s.invoke_ending("quit_app")
        check("the new program exits", s.wait_status() == 0)
        s.end()
    except Exception as e:  # a broken run still cleans up below
        run_failed(e)
    finally:
        if d is not None:
            end_session(d, driver_proc)
        if endpoint is not None:
            endpoint.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
