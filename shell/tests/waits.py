"""Waits of the window and end-to-end tests: a condition polled until a deadline, never a
fixed sleep, and a failure that says what was waited for and what was seen last.

Every deadline is scaled by one factor: the tree's (a sanitizer build runs several times
slower; the build puts PAVRIN_TEST_TREE_FACTOR into the test's environment) times the load's
(PAVRIN_TEST_TIME_SCALE, which the test command sets on a loaded machine; default 1).
"""
import os
import time


def _factor(name):
    try:
        value = float(os.environ.get(name, "1"))
    except ValueError:
        return 1.0
    return value if value >= 1 else 1.0


TIME_SCALE = _factor("PAVRIN_TEST_TREE_FACTOR") * _factor("PAVRIN_TEST_TIME_SCALE")


def scaled(seconds):
    """A deadline of `seconds` on an idle machine with a plain build, scaled for this run."""
    return seconds * TIME_SCALE


# Waits that ran out since the last check, and what each saw last: a failing check names them.
_ran_out = []
# Functions that describe the world for a failure report (the last log lines, the page).
_describers = []


def describe_with(name, describe):
    """Adds `describe()` (a short text or None) to every failure report, under `name`."""
    _describers.append((name, describe))


def forget_describers():
    _describers.clear()


def last_lines(path, count=12):
    """The last `count` lines of a text file, or None."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 16384))
            lines = f.read().decode(errors="replace").splitlines()
    except OSError:
        return None
    return "\n".join(lines[-count:]) if lines else None


def describe_log(path, count=12):
    """Failure reports show the last lines of the log file at `path`."""
    describe_with(f"last lines of {os.path.basename(path)}", lambda: last_lines(path, count))


def wait_for(what, condition, timeout=60, interval=0.2):
    """Polls condition() until it is truthy or the scaled deadline passes; its last value
    (falsy on time-out). An error raised by the condition counts as not yet (a page that is
    redrawing, a program that is starting) and is reported if the wait runs out."""
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    value = error = None
    while True:
        try:
            value = condition()
            error = None
        except (RuntimeError, OSError) as e:
            value, error = None, e
        if value or time.monotonic() >= deadline:
            break
        time.sleep(interval)
    if not value:
        seen = f"{value!r}" + (f" ({error})" if error else "")
        _ran_out.append((what, limit, seen))
        print(f"note: waited {limit:.1f} s for {what}; last saw {seen[:500]}", flush=True)
    return value


def failure_report():
    """What a failure names besides its step: the waits that ran out since the last check
    and what each saw last, then each describer's text."""
    lines = [f"  waited {limit:.1f} s for {what}; last saw {seen[:500]}"
             for what, limit, seen in _ran_out]
    for name, describe in list(_describers):
        try:
            text = describe()
        except Exception as e:  # a report never fails the report
            text = f"(could not be read: {e!r})"
        if text:
            lines.append(f"  {name}:")
            lines.extend("    " + line for line in str(text).splitlines())
    return "\n".join(lines)


def step_done():
    """A check was made: the waits before it belong to it."""
    _ran_out.clear()
