#!/usr/bin/env python3
"""End to end: the application commands of the real `pavrin` through its page bridge.

The installed listing finds a fake bundle in HOME/Applications, the running listing finds
pavrin itself through the ps stand-in, "application_icons" draws through this build's
pavrin-apps, and "choose_application" answers null when its panel is cancelled (xdotool
presses Escape in it). Runs inside scripts/test-session (X display).
"""
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "shell", "tests"))
import webdriver_test  # noqa: E402
from webdriver_test import check, end_session, launch_driver, window_test_options  # noqa: E402
from pavrin_webdriver_test import Session  # noqa: E402

XDOTOOL = "/usr/bin/xdotool"


def make_bundle(folder, name, executable, fmt):
    contents = os.path.join(folder, name, "Contents")
    os.makedirs(os.path.join(contents, "MacOS"))
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleExecutable": executable}, f, fmt=fmt)
    program = os.path.join(contents, "MacOS", executable)
    with open(program, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(program, 0o755)
    return program


def xdotool(*args):
    r = subprocess.run([XDOTOOL, *args], capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def cancel_panels(stop):
    """Presses Escape in every open panel of the picker tool until `stop` is set."""
    while not stop.is_set():
        for window in xdotool("search", "--onlyvisible", "--name", "^Open$").split():
            xdotool("windowfocus", window)
            xdotool("key", "--window", window, "Escape")
            xdotool("key", "Escape")
        stop.wait(0.2)


def main():
    opts = window_test_options("--pavrin", screenshot=False)
    if opts is None:
        return 1

    tmp = tempfile.mkdtemp(prefix="pavrin-e2e-apps.")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    editor = make_bundle(os.path.join(home, "Applications"), "Editor.app", "Editor",
                         plistlib.FMT_BINARY)
    notes = make_bundle(os.path.join(home, "Applications", "Work"), "My Notes.app", "notes",
                        plistlib.FMT_XML)
    status_file = os.path.join(tmp, "status")
    wrapper = os.path.join(tmp, "pavrin-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{opts.pavrin}" "$@"\necho $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)
    env = dict(os.environ)
    env.update({"HOME": home, "NO_AT_BRIDGE": "1",
                "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                "XDG_CONFIG_HOME": f"{tmp}/config", "XDG_DATA_HOME": f"{tmp}/data",
                "XDG_CACHE_HOME": f"{tmp}/cache"})
    env.pop("PAVRIN_STANDIN_STATE", None)  # the ps stand-in lists this machine

    driver_proc, d = launch_driver(opts.driver, env)
    try:
        s = Session(d, wrapper, status_file, [])

        r = s.invoke("list_applications", {"source": "installed"})
        check("installed: the bundles in HOME's Applications",
              r.get("ok") and r["value"] == [{"name": "Editor", "path": editor},
                                             {"name": "My Notes", "path": notes}], r)
        r = s.invoke("list_applications", {"source": "running"})
        me = os.path.realpath(opts.pavrin)
        check("running: pavrin itself through ps",
              r.get("ok") and {"name": "pavrin", "path": me} in r["value"], r)
        r = s.invoke("list_applications", {"source": "Running"})
        check("an unknown source",
              r == {"ok": False, "type": "string", "error": "Unknown application source"}, r)

        r = s.invoke("application_icons", {"paths": [editor, notes, "relative", editor]})
        icons = r.get("value") or {}
        check("icons from pavrin-apps",
              r.get("ok") and sorted(icons) == sorted([editor, notes])
              and all(v.startswith("data:image/png;base64,") for v in icons.values()),
              json.dumps(r)[:300])
        r = s.invoke("application_icons", {"paths": ["relative"] * 257})
        check("257 paths are refused",
              r == {"ok": False, "type": "string", "error": "Too many application icons"}, r)

        if os.path.exists(XDOTOOL):
            stop = threading.Event()
            presser = threading.Thread(target=cancel_panels, args=(stop,))
            presser.start()
            try:
                r = s.invoke("choose_application")
            finally:
                stop.set()
                presser.join()
            check("choose_application cancelled answers null", r == {"ok": True, "value": None}, r)

        s.invoke_ending("quit_app")
        check("quit_app exits with status 0", s.wait_status() == 0)
        s.end()
    except Exception as e:  # a broken run still cleans up below
        webdriver_test.run_failed(e)
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
