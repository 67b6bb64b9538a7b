"""What the journey tests and the journey benchmark share: a person's machine of their own
(home, data folder, stand-in state, a keyring on the test's bus, the loopback VPN service of
scripts/demo_service.py) and pavrin's window driven through WebKitWebDriver.

The window steps (Window, wait_for, start_keyring, ...) live in journey_e2e_test.py and are
taken from there.
"""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from journey_e2e_test import (DATA, ENTER, ESCAPE, Window, end_page,  # noqa: E402,F401
                              start_keyring, wait_for)
import demo_service  # noqa: E402  (on the path through journey_e2e_test)
from waits import describe_log, scaled  # noqa: E402
from webdriver_test import check, end_session, launch_driver  # noqa: E402

SECRETS = ["--dest", "org.freedesktop.secrets"]


class _TheTest:
    """Runs programs as the test itself, where the journey's person-prefix is not needed."""
    popen = staticmethod(subprocess.Popen)
    run = staticmethod(subprocess.run)


THE_TEST = _TheTest()
LOGIN_KEYRING = "/org/freedesktop/secrets/collection/login"


class Person:
    """A home, a data folder, the VPN service, a keyring and a window driver of their own.

    `prepare_data(folder)` runs once the empty data folder exists, before anything is started
    (a test mounts a small file system there); `release_data(folder)` undoes it at the end."""

    def __init__(self, pavrin, driver, out, prepare_data=None, release_data=None):
        self.pavrin = pavrin
        self.out = out
        self.tmp = tempfile.mkdtemp(prefix="pavrin-journey.")
        self.service = self.keyring = self.driver_proc = None
        self.release_data = None
        try:
            self._set_up(pavrin, driver, prepare_data, release_data)
        except BaseException:
            self.close()
            raise

    def _set_up(self, pavrin, driver, prepare_data, release_data):
        self.home = os.path.join(self.tmp, "home")
        self.data = os.path.join(self.home, DATA)
        self.state = os.path.join(self.tmp, "standin")
        os.makedirs(self.data, mode=0o700)
        describe_log(os.path.join(self.data, "pavrin.log"))
        os.makedirs(os.path.join(self.state, "networksetup"))
        if prepare_data:
            prepare_data(self.data)
            self.release_data = release_data
        self.status_file = os.path.join(self.tmp, "status")
        self.wrapper = os.path.join(self.tmp, "pavrin-wrapper")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{pavrin}" "$@"\necho $? > "{self.status_file}"\n')
        os.chmod(self.wrapper, 0o755)
        self.service = demo_service.VpnService(os.path.join(self.tmp, "service")).start()
        env = dict(os.environ)
        env.update({"HOME": self.home, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
                    "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent-a11y-bus",
                    "XDG_CONFIG_HOME": f"{self.tmp}/config", "XDG_DATA_HOME": f"{self.tmp}/data",
                    "XDG_CACHE_HOME": f"{self.tmp}/cache", "PAVRIN_STANDIN_STATE": self.state,
                    "PAVRIN_OUTSIDE_SERVICES": self.service.outside_services})
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[k], exist_ok=True)
        self.env = env
        self.keyring, self.keyring_ok = start_keyring(THE_TEST, env)
        self.driver_proc, self.d = launch_driver(driver, env)
        self.w = Window(self.d, self.out)

    # pavrin

    def start(self):
        """Starts pavrin in the driver's session (the wrapper records its exit status)."""
        if os.path.exists(self.status_file):
            os.remove(self.status_file)
        self.d.start(self.wrapper, ["--automation"])

    def exit_status(self, timeout=30):
        """pavrin's exit status once it has ended ("" while it runs)."""
        return wait_for("the exit", lambda: os.path.exists(self.status_file) and open(
            self.status_file).read().strip(), timeout)

    def quit_by_closing(self):
        """Closes the window with keep-in-tray off, which quits; the exit status."""
        self.w.press("#wClose")
        status = self.exit_status()
        end_page(self.d)
        return status

    def file(self, name):
        """The bytes of a file in the data folder, or None."""
        try:
            with open(os.path.join(self.data, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    # the keyring

    def lock_keyring(self):
        """Locks the login keyring, as a screen lock or the person would."""
        r = subprocess.run(["gdbus", "call", "--session", *SECRETS, "--object-path",
                            "/org/freedesktop/secrets", "--method",
                            "org.freedesktop.Secret.Service.Lock",
                            f"[objectpath '{LOGIN_KEYRING}']"],
                           env=self.env, capture_output=True, text=True, timeout=scaled(30))
        return LOGIN_KEYRING in r.stdout

    def keyring_locked(self):
        r = subprocess.run(["gdbus", "call", "--session", *SECRETS, "--object-path",
                            LOGIN_KEYRING, "--method", "org.freedesktop.DBus.Properties.Get",
                            "org.freedesktop.Secret.Collection", "Locked"],
                           env=self.env, capture_output=True, text=True, timeout=scaled(30))
        return "true" in r.stdout

    def stop_keyring(self):
        if self.keyring is None:
            return
        self.keyring.terminate()
        try:
            self.keyring.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.keyring.kill()
            self.keyring.wait()
        self.keyring = None

    def unlock_keyring(self):
        """The person unlocks with their password: the keyring starts again, unlocked."""
        self.stop_keyring()
        wait_for("the keyring off the bus", lambda: "(false" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             "org.freedesktop.secrets"], env=self.env, capture_output=True,
            text=True).stdout, 30)
        self.keyring, ok = start_keyring(THE_TEST, self.env)
        return ok and not self.keyring_locked()

    def close(self):
        """Ends everything this person started and removes their folders (also after a set-up
        that failed half-way)."""
        if self.driver_proc is not None:
            end_session(self.d, self.driver_proc)
        self.stop_keyring()
        if self.service is not None:
            self.service.stop()
        for name in ("pavrin.log", "pavrin.old.log"):  # for a look after a failure
            path = os.path.join(getattr(self, "data", self.tmp), name)
            if os.path.exists(path):
                shutil.copy(path, self.out)
        if self.release_data:
            self.release_data(self.data)
        shutil.rmtree(self.tmp, ignore_errors=True)


# Steps as a person takes them.

def status(w):
    return w.js("return document.getElementById('status').dataset.state")


def status_and_title(w):
    """The status and the heading above it, read together (between two reads the page may
    redraw for the next connection)."""
    got = w.js("return [document.getElementById('status').dataset.state,"
               " document.getElementById('stTitle').textContent];")
    return tuple(got) if got else (None, None)


def list_rows(w):
    return len(w.find("#list .grp [data-act=group]"))


def onboarding_shown(w):
    return w.shown("#subUrl") and not w.shown("#vMain")


def paste_link(w, link):
    """Types the subscription link into onboarding and sends it."""
    w.type("#subUrl", link + ENTER)


def main_list_shown(w, rows=5):
    return w.shown("#vMain") and not w.shown("#subUrl") and list_rows(w) == rows


def start_at_onboarding(p, w):
    """A bench's first start up to onboarding; RuntimeError naming the step that failed."""
    if not p.keyring_ok:
        raise RuntimeError("no keyring")
    p.start()
    if not wait_for("onboarding", lambda: onboarding_shown(w), 60):
        raise RuntimeError("no onboarding")


def start_to_the_list(p, w):
    """A first start: onboarding in English, the service's link typed; whether the list shows."""
    p.start()
    check("onboarding", wait_for("onboarding", lambda: onboarding_shown(w), 60))
    w.click('#onb button[data-lang="en"]')
    wait_for("English", lambda: w.js("return document.documentElement.lang") == "en", 10)
    paste_link(w, p.service.link)
    shown = wait_for("the list", lambda: main_list_shown(w), 60)
    check("the list", shown)
    return shown


def open_settings(w):
    """Opens the Settings drawer and waits until it has slid in (a switch is clickable)."""
    w.click("#btnSettings")
    return wait_for("Settings", lambda: w.shown('#dSettings input[data-key="notifications"]')
                    and w.settled(), 10)


def switch_css(key):
    return f'#dSettings input[data-key="{key}"]'


def switch_on(w, key):
    return w.js("return document.querySelector(arguments[0]).checked", switch_css(key))


def watch_toasts(w):
    """From now on the page keeps every message the strip shows, with whether it is an error,
    so that a message that came and went between two looks is still seen."""
    w.js("""
      window.__toasts = [];
      const t = document.getElementById('toast');
      const note = () => t.classList.contains('show') && window.__toasts.push(
          [t.querySelector('.toast-text').textContent, t.classList.contains('err')]);
      new MutationObserver(note).observe(t, {attributes: true, childList: true,
                                             subtree: true, characterData: true});
    """)


def toasts_seen(w):
    """The messages shown since watch_toasts, each (text, is_error), without repeats."""
    seen = []
    for text, error in w.js("return window.__toasts || [];") or []:
        if (text, error) not in seen:
            seen.append((text, error))
    return seen


def toast_text(w):
    """The message strip's text while it shows, with whether it is an error."""
    shown = w.js("const t = document.getElementById('toast');"
                 "return t.classList.contains('show') ? [t.querySelector('.toast-text')"
                 ".textContent, t.classList.contains('err')] : null;")
    return tuple(shown) if shown else None
