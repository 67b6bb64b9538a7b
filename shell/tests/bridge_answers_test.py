#!/usr/bin/env python3
"""End to end: the bridge's answers, however late, reach the call they answer and nothing else.

The shell demo's window "main" is driven through WebKitWebDriver. Many calls overlap (answers
from other threads in any order, rejections, answers given at once); answers come long after
their call, when the web view has had nothing to do for a while; answers are still on their
way while the page reloads, and the new page's calls, numbered from 1 again, get their own
answers only. The program must live through all of it (it runs under AddressSanitizer in the
sanitizer tree). Runs inside scripts/test-session.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver_test import (  # noqa: E402
    alive, check, descendants, end_session, launch_driver, private_env, summary,
    window_test_options)
from waits import scaled  # noqa: E402

# Starts `n` calls and settles each into [index, ok, value or error]. A call whose index is a
# multiple of 5 is rejected, of 7 answered at once; the others answer after `lo`..`hi` ms from
# another thread, in no particular order.
MANY = """
const [n, lo, hi, tag] = [%d, %d, %d, %s];
const api = window.__PAVRIN__.core;
const calls = [];
for (let i = 0; i < n; i++) {
  const ms = lo + Math.floor(Math.random() * (hi - lo + 1));
  const p = i %% 5 === 0 ? api.invoke('fail', {message: tag + ':' + i})
          : i %% 7 === 0 ? api.invoke('echo', {v: tag + ':' + i})
          : api.invoke('later', {ms, value: {v: tag + ':' + i}});
  calls.push(p.then((value) => [i, true, value], (error) => [i, false, error]));
}
window.__settled = null;
Promise.all(calls).then((all) => { window.__settled = all; });
done(true);
"""

SETTLED = "done(window.__settled);"


def expected(n, tag):
    return [[i, False, f"{tag}:{i}"] if i % 5 == 0 else [i, True, {"v": f"{tag}:{i}"}]
            for i in range(n)]


def wait_for(d, what, script, timeout):
    """Runs `script` until it answers something other than None, within `timeout` scaled for
    the tree and the load; fails naming `what` and what it saw last."""
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = d.run(script)
        except RuntimeError as e:  # the page is between documents
            last = e
        else:
            if last is not None:
                return last
        time.sleep(0.1)
    raise RuntimeError(f"{what}: no answer within {limit:.0f} s (last {last!r})")


def page_ready(d, what):
    return wait_for(d, what, """
if (document.readyState === 'complete' && window.__PAVRIN__) done(location.href); else done(null);
""", 60)


def main():
    opts = window_test_options(screenshot=False)
    if opts is None:
        return 1
    tmp = tempfile.mkdtemp(prefix="pavrin-bridge-answers.")
    env = private_env(tmp)
    instance = f"net.pavrin.test.answers{os.getpid()}"
    driver_proc, d = launch_driver(opts.driver, env)
    try:
        d.start(opts.demo, ["--test-page", "--automation", "--instance-id", instance])
        demo = [p for p in descendants(driver_proc.pid) if alive(p)]
        page_ready(d, "the first page")

        # Overlapping answers from many threads, rejections and immediate answers.
        d.run(MANY % (300, 0, 400, "'a'"))
        got = wait_for(d, "300 overlapping calls settled", SETTLED, 120)
        check("every overlapping call gets its own answer", got == expected(300, "a"),
              [g for g, e in zip(got, expected(300, "a")) if g != e][:5])

        # Answers that come after the web view has been idle for many seconds.
        d.run(MANY % (12, 11000, 13000, "'late'"))
        got = wait_for(d, "12 calls answered after 11-13 s", SETTLED, 120)
        check("late answers reach their calls", got == expected(12, "late"), got)

        # Answers on their way while the page reloads: the old page's answers reach nobody,
        # the new page's calls (numbered from 1 again) get their own.
        d.run(MANY % (60, 100, 1500, "'old'"))
        d.run("location.reload(); done(true);")
        wait_for(d, "the reloaded page", """
if (document.readyState === 'complete' && window.__PAVRIN__ && window.__settled === undefined)
  done(true); else done(null);""", 60)
        d.run(MANY % (60, 0, 1500, "'new'"))
        got = wait_for(d, "the reloaded page's 60 calls settled", SETTLED, 120)
        check("after a reload each call gets its own answer, none of the old page's",
              got == expected(60, "new"),
              [g for g, e in zip(got, expected(60, "new")) if g != e][:5])

        # Every answer of the old page is due by now; the program is still there and answers.
        r = wait_for(d, "an answer after the old page's answers were due", """
window.__PAVRIN__.core.invoke('later', {ms: 1600, value: 'still here'}).then(done, (e) => done('error ' + e));
""", 60)
        check("the program answers after every late answer", r == "still here", r)
        check("the program is still running", demo and all(alive(p) for p in demo), demo)
    except Exception as e:  # a broken run still cleans up below
        check("run", False, repr(e))
    finally:
        end_session(d, driver_proc)
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
