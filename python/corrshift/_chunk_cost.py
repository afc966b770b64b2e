"""How large a chunk is and how many native threads it runs with, when the caller does not choose.

The size comes from the measured cost of a pair in a permutation cycle on
this machine (:func:`pair_cycle_seconds`), so that a chunk takes about
:data:`CHUNK_SECONDS`.
"""

from __future__ import annotations

import sys
import time
from typing import TYPE_CHECKING

import numpy as np

from . import _native as native
from ._options import available_cpus
from ._pairs import block_pairs

if TYPE_CHECKING:
    from ._chunk_engine import Job


#: Most pairs per chunk when the caller does not choose: some 100 MB of
#: native working memory for a z-test chunk.
MAX_DEFAULT_CHUNK_PAIRS = 1 << 22
#: Fewest pairs per chunk when the caller does not choose: below this the
#: per-call costs (planning, packing, the table rows) start to show, while
#: 1,024 pairs with 100,000 permutations over 200 samples still take only
#: about a second on one thread of a current CPU.
MIN_DEFAULT_CHUNK_PAIRS = 1 << 10
#: Seconds a chunk should take when the caller does not choose: well under a
#: minute, so that a chunk lost with its Dask worker costs little to run
#: again and a task never runs near the scheduler's patience.
CHUNK_SECONDS = 10.0


#: (seconds per pair-cycle, seconds per pair-sample-cycle) of one native
#: thread, measured by :func:`pair_cycle_seconds` once per process.
_cost: tuple[float, float] | None = None


def _time_per_pair_cycle(features: int, samples: int, permutations: int) -> float:
    data = np.random.default_rng(0).normal(size=(features, samples)).astype(np.float32)
    group1 = np.arange(samples // 2, dtype=np.int32)
    group2 = np.arange(samples // 2, samples, dtype=np.int32)
    pairs = block_pairs(0, features, features, False)
    best = np.inf
    for _ in range(2):
        start = time.perf_counter()
        native.ztest(data, group1, group2, "pearson", "two-sided", permutations, 1, pairs=pairs)
        best = min(best, time.perf_counter() - start)
    return best / (len(pairs[0]) * (permutations + 1))


def pair_cycle_seconds(samples: int) -> float:
    """Seconds one native thread spends on one pair in one cycle over ``samples`` columns.

    The cost of a pair-cycle is a fixed part plus a part per sample (the
    pair-samples times cycles a thread computes per second). Both are
    measured once per process, by timing small z-tests over 16 and 128
    samples (some tens of milliseconds); later calls use the cached figures.
    Real runs come out within about twice the estimate (their matrices are
    larger than the timed ones).

    Parameters
    ----------
    samples : int
        Columns of the matrix.

    Returns
    -------
    float
    """
    global _cost
    if _cost is None:
        few, many = 16, 128
        at_few, at_many = (_time_per_pair_cycle(192, n, 40) for n in (few, many))
        per_sample = max((at_many - at_few) / (many - few), 0.0)
        _cost = (max(at_few - few * per_sample, 0.0), per_sample)
    fixed, per_sample = _cost
    return max(fixed + per_sample * samples, 1e-12)


def default_chunk_pairs(samples: int, permutations: float, threads: int = 1) -> int:
    """Pairs per chunk for a run over ``samples`` columns and ``permutations`` cycles.

    The pairs one task computes in about :data:`CHUNK_SECONDS` with
    ``threads`` native threads, at the measured :func:`pair_cycle_seconds`,
    within [:data:`MIN_DEFAULT_CHUNK_PAIRS`, :data:`MAX_DEFAULT_CHUNK_PAIRS`].

    Parameters
    ----------
    samples : int
        Columns of the matrix.
    permutations : float
        Permutation cycles of a row (the observed cycle comes on top).
    threads : int
        Native threads of one task.

    Returns
    -------
    int
    """
    seconds_per_pair = (permutations + 1) * pair_cycle_seconds(samples) / max(threads, 1)
    pairs = CHUNK_SECONDS / seconds_per_pair
    return int(min(MAX_DEFAULT_CHUNK_PAIRS, max(MIN_DEFAULT_CHUNK_PAIRS, pairs)))


def task_threads() -> int:
    """Native threads for a chunk when the caller does not choose.

    On a Dask worker, the worker's own thread count (its share of the
    machine); elsewhere the CPUs this process may use.
    """
    if "distributed" in sys.modules:
        from distributed import get_worker

        try:
            return get_worker().state.nthreads
        except ValueError:  # not running as a Dask task
            pass
    return available_cpus()


def run_threads(job: Job, client) -> int:
    """The native threads one task will use: the job's, a worker's share of the cluster, or this process'."""
    if job.threads:
        return job.threads
    if client is None:
        return available_cpus()
    return min(client.nthreads().values(), default=1)
