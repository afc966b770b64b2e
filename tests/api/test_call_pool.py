"""A round's native calls side by side: results in order, threads by work, and a failure or Ctrl-C in one call
ends the others."""

import os
import signal
import threading
import time

import numpy as np
import pytest

from corrshift import _native as native
from corrshift._call_pool import run_calls
from corrshift._prepare import prepare


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt in the main thread, as in a terminal, whatever the test runner's process
    was started with (a background job ignores SIGINT)."""
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, handler)
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _recording_call(name, got, steps=0, fail_at=None, action=None):
    """A stand-in for a native call: reports ``steps`` times as the engine does between cycles, then returns
    (name, threads). Records how it ended in ``got``."""
    def call(threads, report):
        try:
            for step in range(steps):
                if report is not None:
                    report(step, steps)
                if step == fail_at:
                    action()
                time.sleep(0.001)
        except BaseException as error:
            got[name] = type(error).__name__
            raise
        got[name] = "done"
        return name, threads
    return call


@pytest.mark.parametrize("works, threads, expected", [
    ([5, 300, 7], 2, [1, 2, 1]),  # the one call worth the threads gets both
    ([150, 160, 170], 2, [1, 1, 1]),  # none is a thread's share of the round and enough work
    ([500, 500, 500], 2, [1, 1, 1]),  # each is enough work, none a thread's share: side by side
    ([500], 4, [4]),
    ([500, 600], 1, [1, 1]),
])
def test_results_come_in_order_with_the_threads_each_call_is_worth(works, threads, expected):
    got = {}
    calls = [(work, _recording_call(i, got)) for i, work in enumerate(works)]
    assert run_calls(calls, threads, one_thread_work=200) == list(enumerate(expected))


def _ends_of_a_failing_round(action, error):
    got = {}
    calls = [(1, _recording_call("fails", got, steps=200, fail_at=5, action=action))]
    calls += [(1, _recording_call(f"other{i}", got, steps=5000)) for i in range(3)]
    start = time.perf_counter()
    with pytest.raises(error):
        run_calls(calls, 2, one_thread_work=200)
    return got, time.perf_counter() - start


def _fail():
    raise ValueError("out of memory, say")


def _interrupt_the_main_thread():
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.05)  # the main thread raises KeyboardInterrupt while this call still runs


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
@pytest.mark.parametrize("action, error", [(_fail, ValueError), (_interrupt_the_main_thread, KeyboardInterrupt)])
def test_a_failure_or_ctrl_c_ends_every_running_call(action, error, ctrl_c):
    got, seconds = _ends_of_a_failing_round(action, error)
    # The others were ended at their next report (or never started), not run to their end (5 s).
    assert seconds < 2.0
    assert all(how != "done" for name, how in got.items() if name != "fails")
    assert "_Ending" in got.values()  # a call running beside the failing one was told to end


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
def test_ctrl_c_while_the_calling_thread_waits_for_a_helper_ends_the_helpers_call(ctrl_c):
    ended, helping = {}, threading.Event()

    def call(threads, report):  # quick on the calling thread (once the helper runs its call), long on a helper
        if threading.current_thread() is threading.main_thread():
            assert helping.wait(5)
            threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
            return "quick"
        helping.set()
        try:
            for step in range(5000):
                report(step, 5000)
                time.sleep(0.001)
        except BaseException as error:
            ended["helper"] = type(error).__name__
            raise
        return "long"

    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        run_calls([(1, call), (1, call)], 2, one_thread_work=200)
    assert time.perf_counter() - start < 2.0 and ended == {"helper": "_Ending"}


def test_an_exception_from_its_report_ends_a_native_call():
    x = np.random.default_rng(0).normal(size=(6, 40))
    prep = prepare(x, np.arange(20), np.arange(20, 40), method="pearson")
    told = []

    def report(done, total):
        told.append(done)
        if len(told) == 2:
            raise RuntimeError("ended")

    start = time.perf_counter()
    with pytest.raises(RuntimeError, match="ended"):
        native.ztest(prep.matrix, prep.group1, prep.group2, "pearson", "two-sided", 10 ** 8, 1, report=report)
    assert time.perf_counter() - start < 5 and told[0] == 0 and 0 < told[1] < 10 ** 8


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
def test_ctrl_c_during_a_round_of_side_by_side_calls_ends_the_auto_run(monkeypatch, ctrl_c):
    import corrshift
    from corrshift import _adaptive_runs

    rng = np.random.default_rng(1)
    x = rng.normal(size=(600, 60))
    for start in (0, 40, 80):  # modules of features that change together: a dense call each, run side by side
        x[start + 1:start + 30, ::2] = x[start, ::2] + 0.1 * rng.normal(size=(29, 30))
    ended = []

    def interrupted_round(calls, threads, one_thread_work):
        if len(calls) < 3:
            return run_calls(calls, threads, one_thread_work)
        work, first = calls[0]

        def interrupting(n_threads, report):  # Ctrl-C while the round's calls run
            os.kill(os.getpid(), signal.SIGINT)
            return first(n_threads, report)

        try:
            return run_calls([(work, interrupting), *calls[1:]], threads, one_thread_work)
        except KeyboardInterrupt:
            ended.append(len(calls))
            raise

    monkeypatch.setattr(_adaptive_runs, "run_calls", interrupted_round)
    with pytest.raises(KeyboardInterrupt):
        corrshift.ztest(x, range(0, 60, 2), range(1, 60, 2), permutations="auto", threads=2, progress=False)
    assert ended
    helpers = [t for t in threading.enumerate() if t.name.startswith("corrshift")]
    for thread in helpers:  # a helper's call has ended; the thread itself is on its way out
        thread.join(1.0)
    assert not any(thread.is_alive() for thread in helpers)
