"""A round's native calls side by side (the rounds of ``permutations="auto"``).

Late rounds of an adaptive run make many small calls (a dense block per
module of features that change together) next to one listed call. A small
call's cycle is too little work to share between threads, so run one after
another they would leave all threads but one idle. Here each small call
runs on one thread, several at once (the engine leaves the interpreter
free while it computes): the calling thread and ``threads - 1`` helpers
take the calls largest first. A call that is worth the threads by itself
(at least a thread's share of the round, and enough work a cycle) runs
first, on all of them. The counts of a call do not depend on the threads
that ran it, so neither do the results.

Only the main thread sees Ctrl-C, in the call it runs. Once the run is
ending (an interrupt, or a call that failed), every other call's report
raises, which ends that call at its next report (at most 20 ms later); the
exception leaves once the helpers have stopped.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Sequence

#: ``call(threads, report)``: a native call on ``threads`` threads that passes ``report`` (None, or a callable
#: that may raise) to the engine.
Call = Callable[[int, Callable[[int, int], None] | None], object]


class _Ending(Exception):
    """Raised in a worker's report: another call failed, or the run was interrupted."""


def run_calls(calls: Sequence[tuple[float, Call]], threads: int, one_thread_work: float) -> list:
    """The results of ``calls``, (work, call) pairs, in their order.

    ``work`` is a call's cost a cycle in any unit in which ``one_thread_work``
    is the least worth sharing between threads.
    """
    results: list = [None] * len(calls)
    largest_first = sorted(range(len(calls)), key=lambda c: -calls[c][0])
    total = sum(work for work, _ in calls)
    shared = []
    for c in largest_first:
        work, call = calls[c]
        if threads > 1 and work >= one_thread_work and work * threads >= total:
            results[c] = call(threads, None)
        else:
            shared.append(c)
    if threads <= 1 or len(shared) <= 1:
        for c in shared:
            results[c] = calls[c][1](1, None)
    else:
        _side_by_side(calls, shared, min(threads, len(shared)), results)
    return results


def _side_by_side(calls, order: list[int], threads: int, results: list) -> None:
    """Runs ``calls[c]`` for c in ``order`` on one thread each, ``threads`` at once, into ``results[c]``."""
    ending = threading.Event()
    pending = iter(order)
    taking = threading.Lock()
    failures: list[BaseException] = []

    def report(done: int, total: int) -> None:
        if ending.is_set():
            raise _Ending

    def work() -> None:
        try:
            while not ending.is_set():
                with taking:
                    c = next(pending, None)
                if c is None:
                    return
                results[c] = calls[c][1](1, report)
        except BaseException as error:  # _Ending and KeyboardInterrupt too
            failures.append(error)
            ending.set()

    # Waited for by events, not Thread.join: a join that Ctrl-C interrupts marks its thread as ended while it
    # still runs (CPython 3.12).
    finished = [threading.Event() for _ in range(1, threads)]

    def helper(done: threading.Event) -> None:
        try:
            work()
        finally:
            done.set()

    helpers = [threading.Thread(target=helper, args=(done,), name=f"corrshift-call-{h + 1}", daemon=True)
               for h, done in enumerate(finished)]
    try:
        for thread in helpers:
            thread.start()
        work()
        for done in finished:
            done.wait()
    except BaseException:  # Ctrl-C outside a call, or while waiting for the helpers' last calls
        ending.set()
        for thread, done in zip(helpers, finished):
            if thread.ident is not None:
                done.wait()
        raise
    raised = [f for f in failures if not isinstance(f, _Ending)]
    if raised:
        raise raised[0]
