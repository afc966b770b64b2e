"""A round's native calls side by side (the rounds of ``permutations="auto"``).

Late rounds of an adaptive run make many small calls (a dense block per
module of features that change together) next to one listed call. A small
call's cycle is too little work to share between threads, so run one after
another they would leave all threads but one idle. Here each small call
runs on one thread, several at once on threads of their own (the engine
leaves the interpreter free while it computes); a call that is worth the
threads by itself (at least a thread's share of the round, and enough
work a cycle) runs first, on all of them. The counts of a call do not
depend on the threads that ran it, so neither do the results.

A worker's call answers no Ctrl-C (only the main thread sees signals): its
report raises once the run is ending, which ends the call at its next
report (at most 20 ms later), and the run waits for it before raising.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor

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
        if threads > 1 and work >= one_thread_work and (work * threads >= total or len(calls) == 1):
            results[c] = call(threads, None)
        else:
            shared.append(c)
    if threads <= 1 or len(shared) <= 1:
        for c in shared:
            results[c] = calls[c][1](1, None)
        return results
    ending = threading.Event()

    def report(done: int, total: int) -> None:
        if ending.is_set():
            raise _Ending

    with ThreadPoolExecutor(max_workers=min(threads, len(shared)), thread_name_prefix="corrshift") as pool:
        futures = {c: pool.submit(calls[c][1], 1, report) for c in shared}
        try:
            for c, future in futures.items():
                results[c] = future.result()
        except BaseException:
            ending.set()
            for future in futures.values():
                future.cancel()
            raise
    return results
