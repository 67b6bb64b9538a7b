#!/usr/bin/env python3
"""A person's journey with faults, in the real window: a full disk under the data folder
while a setting changes, and the keyring locked when pavrin starts. Each shows a clear text
and loses nothing.

Runs inside scripts/test-session (X display) under a D-Bus session bus of its own. As root the
data folder is a small tmpfs in a mount namespace of the test's own (it leaves with the test);
without root the full-disk leg is skipped. Screenshots go to --out.
"""
import argparse
import errno
import json
import os
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import journey_steps as steps  # noqa: E402
from journey_steps import Person, wait_for  # noqa: E402
import webdriver_test  # noqa: E402
from webdriver_test import check  # noqa: E402

KEYCHAIN_TEXT = ("Could not save the subscription with Keychain. Allow Pavrin access to its key"
                 " and retry.")
NOT_SAVED = "Could not save the settings: No space left on device"
NAMESPACE_MARK = "PAVRIN_JOURNEY_OWN_MOUNTS"


def in_own_mount_namespace():
    """As root: runs this script again in a private mount namespace, so a tmpfs mounted here
    is gone with the test whatever way it ends. False when that is not possible."""
    if os.geteuid() != 0 or os.environ.get(NAMESPACE_MARK):
        return bool(os.environ.get(NAMESPACE_MARK))
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "true"],
            capture_output=True, timeout=30).returncode != 0:
        return False
    env = dict(os.environ, **{NAMESPACE_MARK: "1"})
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                        os.path.abspath(__file__), *sys.argv[1:]], env=env)
    sys.exit(r.returncode)


def mount_small_disk(folder):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "pavrin-journey", folder],
                   check=True, timeout=30)


def fill(folder):
    """Fills the file system under `folder` to the last byte; the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for chunk in (1 << 16, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return path


def full_disk_leg(p, w):
    """A setting changed while the data folder's disk is full."""
    before = p.file("settings.json")
    check("settings.json is there before", before is not None)
    steps.open_settings(w)
    check("keep-in-tray is on", steps.switch_on(w, "close_to_tray"))
    filler = fill(p.data)
    steps.watch_toasts(w)
    w.click(steps.switch_css("close_to_tray"))
    said = wait_for("the error", lambda: next(
        (text for text, error in steps.toasts_seen(w) if error), None), 30)
    check("the person is told the settings were not saved",
          said and said.startswith(NOT_SAVED), said)
    w.screenshot("disk-full")
    check("settings.json is whole and unchanged", p.file("settings.json") == before)
    check("no part-written copy is left", not os.path.exists(os.path.join(p.data, "settings.tmp")))
    # The answer may come before the "state" event that carries the change.
    check("the change holds in this run", wait_for(
        "the switch off", lambda: not steps.switch_on(w, "close_to_tray"), 10))

    # Room again: the next change is saved, and with it the one that was not.
    os.remove(filler)
    wait_for("the message to go", lambda: not steps.toast_text(w), 30)
    steps.watch_toasts(w)
    w.click(steps.switch_css("notifications"))
    wait_for("notifications off", lambda: not steps.switch_on(w, "notifications"), 10)
    saved = wait_for("the file", lambda: (s := json.loads(p.file("settings.json") or b"{}"))
                     and not s.get("notifications") and s, 30)
    check("with room again both changes are on disk",
          saved and saved.get("close_to_tray") is False and saved.get("notifications") is False,
          saved)
    check("no error this time", not [t for t, error in steps.toasts_seen(w) if error],
          steps.toasts_seen(w))
    w.type(steps.switch_css("notifications"), steps.ESCAPE)


def keyring_leg(p, w):
    """pavrin starts while the keyring is locked."""
    sub_before = p.file("subscription.bin")
    settings_before = p.file("settings.json")
    check("a subscription is stored", sub_before and len(sub_before) > 33)
    check("the keyring locks", p.lock_keyring() and p.keyring_locked())

    p.start()
    check("onboarding asks for the link again",
          wait_for("onboarding", lambda: steps.onboarding_shown(w), 60))
    steps.paste_link(w, p.service.link)
    said = wait_for("the keychain text", lambda: w.shown("#onbErr") and w.text("#onbErr"), 60)
    # The text comes with the page's macOS layer, which runs only where the web view says it
    # is a Mac; elsewhere the page's own text for the code is what it can show.
    if w.module_js("return PAVRIN_MACOS"):
        expected = KEYCHAIN_TEXT
    else:
        expected = w.module_js("return errText('storage_keychain')")
        print(f"note: the web view is not a Mac's: the page shows {expected!r} for the keychain")
    check("the person is told to allow access to the key", said == expected, said)
    w.screenshot("keyring-locked")
    check("subscription.bin unchanged", p.file("subscription.bin") == sub_before)
    check("pavrin ends with status 0", p.quit_by_closing() == "0")
    check("subscription.bin still unchanged", p.file("subscription.bin") == sub_before)
    check("settings.json unchanged", p.file("settings.json") == settings_before)
    check("the keyring is still locked", p.keyring_locked())

    check("the person unlocks the keyring", p.unlock_keyring())
    p.start()
    check("a new start shows the list again",
          wait_for("the list", lambda: steps.main_list_shown(w), 60))
    w.screenshot("keyring-unlocked")
    check("and ends with status 0", p.quit_by_closing() == "0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pavrin", required=True, help="pavrin inside the application bundle")
    ap.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    ap.add_argument("--out", required=True, help="folder for the screenshots")
    opts = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display: run inside scripts/test-session", file=sys.stderr)
        return 1
    own_mounts = in_own_mount_namespace()
    shutil.rmtree(opts.out, ignore_errors=True)
    os.makedirs(opts.out)

    p = Person(opts.pavrin, opts.driver, opts.out,
               prepare_data=mount_small_disk if own_mounts else None,
               release_data=lambda f: subprocess.run(["umount", f], timeout=30))
    w = p.w
    try:
        check("a keyring of the test's own", p.keyring_ok)
        steps.start_to_the_list(p, w)

        if own_mounts:
            full_disk_leg(p, w)
        else:
            print("note: the full-disk leg needs root (a tmpfs under the data folder); skipped")
            steps.open_settings(w)
            w.click(steps.switch_css("close_to_tray"))
            wait_for("tray off", lambda: not steps.switch_on(w, "close_to_tray"), 10)
            w.type(steps.switch_css("close_to_tray"), steps.ESCAPE)
        check("pavrin ends with status 0", p.quit_by_closing() == "0")

        keyring_leg(p, w)
    except Exception as e:  # a broken run still cleans up below
        webdriver_test.run_failed(e)
    finally:
        p.close()

    print(f"screenshots: {opts.out} ({len(w.shots)})")
    print(f"{webdriver_test.PASSES} passed, {len(webdriver_test.FAILS)} failed")
    return 1 if webdriver_test.FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
