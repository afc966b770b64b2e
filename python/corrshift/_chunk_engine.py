"""Pairs in chunks: all pairs of a large matrix with bounded memory.

The native functions hold every pair of a call in memory at once (tens of
bytes per pair), which rules out all pairs of tens of thousands of
features. The permutations of a call depend only on the number
of samples and the cycle number, never on the pairs, so a chunk of pairs
computed on its own by an indexed native function gets exactly the values it
gets inside one call over all pairs. This module cuts the pairs into chunks,
runs each chunk as one native call (one after another in this process, or as
tasks on a Dask cluster), and reduces each chunk's rows before the next
arrive: the k best rows (``top``), the rows under a p-value threshold
(``max_p``), or every row handed to a sink (a Parquet writer) instead of being
kept.

The plan of chunks is :mod:`corrshift._chunk_plan`, their size and threads
:mod:`corrshift._chunk_cost`, the reduction of their rows
:mod:`corrshift._chunk_rows` and the runs on Dask :mod:`corrshift._dask_runs`;
this module computes one chunk and runs a whole job.

Everything here works on prepared native inputs: a C-contiguous float32
matrix (features x samples, only the analysed samples), int32 group index
arrays, option strings and counts. Rows of results are dictionaries of
equal-length numpy arrays, holding feature indices and the native values
(:mod:`corrshift._native`; ``extreme`` and ``valid`` count the permutation
cycles at least as extreme as the observed statistic, and those in which it
was defined).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable

import numpy as np

from . import _native as native
from ._adaptive import Adaptive, screen_cost
from ._adaptive_runs import screen_chunk, with_state
from ._analyses import Analysis, groups_columns
from ._chunk_cost import default_chunk_pairs, run_threads, task_threads
from ._chunk_plan import Chunk, chunk_slices, plan_all_pairs, plan_given_pairs, plan_rectangle
from ._chunk_rows import concat_rows, reduce_rows, take_rows, top_rows
from ._dask_runs import run_on_client
from ._options import INT32_MAX
from ._pairs import block_pairs
from ._pvalues import EMPTY_TALLY, PValueTally
from ._tables import statistic

#: The columns an "auto" chunk adds to the engine's: its anytime-valid p-values, cycles and row numbers.
ADAPTIVE_COLUMNS = ("p_permutation", "cycles", "row")


@dataclasses.dataclass(frozen=True)
class Job:
    """What every chunk of one run computes and how its rows are reduced."""

    analysis: Analysis
    features: int
    group1: np.ndarray
    group2: np.ndarray
    method: str
    alternative: str
    aggregate: str | None
    permutations: int
    threads: int | None
    top: int | None
    max_p: float | None
    #: Scores: features whose correlations are undefined in a group; they
    #: take no part in any score (see :func:`corrshift._native.score`).
    exclude: np.ndarray | None = None
    #: How the permutation cycles split the samples (see :class:`corrshift._native.Dealing`).
    dealing: native.Dealing = native.Dealing()
    #: ``permutations="auto"``: every chunk runs its first pass (``permutations`` is then the first round's
    #: cycles), see :mod:`corrshift._adaptive_chunks`.
    adaptive: Adaptive | None = None
    #: Between two sets (see :mod:`corrshift._between`): the matrix' rows of set A, its first rows (set B's
    #: follow); the run covers the rectangle between them instead of all pairs.
    between: int | None = None
    #: With ``between``: one id per matrix row where a feature is in both sets (its pair with itself is left out).
    same: np.ndarray | None = None
    #: The test across groups: each group's columns of the matrix.
    groups: tuple[np.ndarray, ...] | None = None

    @property
    def columns(self) -> tuple[str, ...]:
        """The columns of a chunk's rows."""
        names = self.analysis.native_columns if self.groups is None else groups_columns(len(self.groups))
        return names if self.adaptive is None else names + ADAPTIVE_COLUMNS


@dataclasses.dataclass
class ChunkedResult:
    """Outcome of a chunked run.

    Attributes
    ----------
    columns : dict of str to ndarray, or None
        The kept rows: all rows in pair order, the rows under ``max_p`` in
        pair order, or the ``top`` rows best first. None when a sink took
        the rows.
    tally : PValueTally
        The permutation p-values of all tested rows of the run, kept or
        not: enough for their exact Benjamini-Hochberg q-values
        (:meth:`corrshift._pvalues.PValueTally.qvalues`).
    tested : int
        Number of rows with a defined statistic (see :func:`corrshift._chunk_rows.tested_rows`).
    rows : int
        Number of rows of the full table, kept or not.
    chunks : int
        Number of chunks computed.
    survivors : dict of str to ndarray, or None
        ``permutations="auto"``: the rows still running after the chunks'
        first passes (with their row numbers ``row``), which ``columns``,
        ``tally`` and ``row_cycles`` leave out; ``tested`` then counts the
        rows with a defined statistic, N of the rejection rule.
    rounds : list
        ``permutations="auto"``: after each round of the first passes, the
        cycles so far and the rows of all chunks still running.
    row_cycles : int
        ``permutations="auto"``: the cycles of the rows in ``columns``.
    """

    columns: dict[str, np.ndarray] | None
    tally: PValueTally
    tested: int
    rows: int
    chunks: int
    survivors: dict[str, np.ndarray] | None = None
    rounds: list = dataclasses.field(default_factory=list)
    row_cycles: int = 0


# ---------------------------------------------------------------------------
# One chunk


def _native_rows(data: np.ndarray, job: Job, chunk: Chunk, first, second) -> dict[str, np.ndarray]:
    return job.analysis.call(data, job, job.threads or task_threads(), (first, second))


def _across_rows(data: np.ndarray, job: Job, chunk: Chunk) -> dict[str, np.ndarray]:
    """The native columns of a block of one set's rows with every row of the other set: one rectangle call
    over those rows (the block first), positions given as rows of ``data``; for scores, the block's rows."""
    partners = np.arange(job.between, len(data)) if chunk.lo < job.between else np.arange(job.between)
    rows = np.concatenate([np.arange(chunk.lo, chunk.hi), partners]).astype(np.int32)
    block = chunk.hi - chunk.lo
    part = dataclasses.replace(job, between=block, same=None if job.same is None else job.same[rows],
                               exclude=None if job.exclude is None else job.exclude[rows])
    columns = job.analysis.call(np.ascontiguousarray(data[rows]), part, job.threads or task_threads(), None)
    if job.analysis.per_feature:
        columns = take_rows(columns, slice(0, block))
    for name in ("first", "second", "feature"):
        if name in columns:
            columns[name] = rows[columns[name]]
    return columns


def compute_chunk(data: np.ndarray, job: Job, chunk: Chunk, first=None, second=None) -> dict:
    """Compute and reduce one chunk (in this process or as a Dask task).

    ``first``/``second`` are the chunk's slice of a given pair list; without
    them the chunk is a block of first features over all pairs. A run
    reports progress per chunk, not per permutation cycle.
    """
    given = None if first is None else (first, second)
    if first is None and job.between is not None:
        columns = _across_rows(data, job, chunk)
    else:
        if first is None:
            first, second = block_pairs(chunk.lo, chunk.hi, job.features, job.analysis.per_feature)
        columns = _native_rows(data, job, chunk, first, second)
    if job.adaptive is not None:
        return _screened(data, job, chunk, columns, given)
    return reduce_rows(columns, chunk, job)


def _screened(data, job: Job, chunk: Chunk, columns: dict[str, np.ndarray], pairs) -> dict:
    """A chunk's first pass of ``permutations="auto"`` (:func:`corrshift._adaptive_runs.screen_chunk`): its
    stopped rows reduced as :func:`reduce_rows` does, numbered (``row``); the rows still running
    (``survivors``), the chunk's ``rounds`` and the cycles of its stopped rows besides."""
    state = screen_chunk(data, job, columns, pairs, job.threads or task_threads())
    columns = with_state(columns, state)
    rounds = columns.pop("rounds")
    columns["row"] = chunk.row + np.arange(len(state.p), dtype=np.int64)
    stopped = ~state.running
    partial = reduce_rows(take_rows(columns, stopped), chunk, job)
    partial.update(survivors=take_rows(columns, state.running), rounds=rounds,
                   tested=int(np.count_nonzero(~np.isnan(statistic(columns)))), rows=len(state.p),
                   cycles=int(state.cycles[stopped].sum()))
    return partial


# ---------------------------------------------------------------------------
# Runs


def _check_prepared(data, group1, group2) -> tuple[np.ndarray, np.ndarray]:
    if not (isinstance(data, np.ndarray) and data.dtype == np.float32 and data.ndim == 2
            and data.flags.c_contiguous):
        raise ValueError("the chunk engine needs a C-contiguous 2-D float32 matrix")
    return (np.ascontiguousarray(group1, dtype=np.int32), np.ascontiguousarray(group2, dtype=np.int32))


def _run_local(data, job, plan, pairs, consume) -> None:
    for chunk in plan:
        consume(compute_chunk(data, job, chunk, *chunk_slices(pairs, chunk)))


def run_chunks(data: np.ndarray, group1, group2, job: Job, *, pairs=None,
               chunk_pairs: int | None = None, client=None,
               sink: Callable[[int, dict[str, np.ndarray]], None] | None = None,
               progress: Callable[[int, int], None] | None = None) -> ChunkedResult:
    """Run a z-test or score over pairs in chunks and reduce the rows.

    Parameters
    ----------
    data : ndarray
        C-contiguous float32 matrix, features x samples (only the samples the
        permutations may deal).
    group1, group2 : array_like of int
        Sample columns of the two groups.
    job : Job
        Test, options and reduction (``top``/``max_p``).
    pairs : tuple of two int32 ndarrays, optional
        Given pairs (first, second); all pairs when omitted. For scores the
        pairs must be sorted by first feature.
    chunk_pairs : int, optional
        Pairs per chunk (at least one first feature per chunk over all pairs,
        one whole run per chunk for scores over given pairs). By default
        :func:`corrshift._chunk_cost.default_chunk_pairs`.
    client : dask.distributed.Client, optional
        Run chunks as tasks of this client instead of one after another here.
    sink : callable, optional
        ``sink(chunk_index, columns)`` receives every chunk's rows (after the
        ``max_p`` filter) instead of keeping them; called in this process in
        the order chunks finish.
    progress : callable, optional
        ``progress(done, total)`` before the first chunk and after every chunk.

    Returns
    -------
    ChunkedResult
    """
    if chunk_pairs is None:
        cycles = job.permutations if job.adaptive is None else screen_cost(job.adaptive.cap)
        chunk_pairs = default_chunk_pairs(len(group1) + len(group2), cycles, run_threads(job, client))
    if chunk_pairs < 1 or chunk_pairs > INT32_MAX:
        raise ValueError(f"chunk_pairs must be between 1 and {INT32_MAX}, got {chunk_pairs}")
    if job.top is not None and job.top < 1:
        raise ValueError(f"top must be at least 1, got {job.top}")
    if job.top is not None and sink is not None:
        raise ValueError("top keeps the best rows of the whole run; it cannot stream rows to a sink")
    group1, group2 = _check_prepared(data, group1, group2)
    job = dataclasses.replace(job, group1=group1, group2=group2, features=int(data.shape[0]))
    if job.between is not None:
        plan = plan_rectangle(job.features, job.between, job.same, job.analysis, chunk_pairs)
    elif pairs is None:
        plan = plan_all_pairs(job.features, job.analysis, chunk_pairs)
    else:
        pairs = tuple(np.ascontiguousarray(p, dtype=np.int32) for p in pairs)
        if len(pairs[0]) != len(pairs[1]):
            raise ValueError("the two pair index arrays differ in length")
        plan = plan_given_pairs(pairs[0], job.analysis, chunk_pairs)

    names = job.columns
    kept: dict[int, dict[str, np.ndarray]] = {}
    best: dict[str, np.ndarray] | None = None
    tally = EMPTY_TALLY
    tested = total = cycles = 0
    done: set[int] = set()
    survivors: dict[int, dict[str, np.ndarray]] = {}
    running: dict[int, int] = {}  # "auto": the rows of all chunks still running after each round's cycles

    def consume(partial: dict) -> None:
        nonlocal best, tally, tested, total, cycles
        if partial["index"] in done:
            return  # a rerun task reported twice: its rows are already in
        done.add(partial["index"])
        tally = tally + partial["tally"]
        tested += partial["tested"]
        total += partial["rows"]
        if "survivors" in partial:
            survivors[partial["index"]] = partial["survivors"]
            cycles += partial["cycles"]
            for end, count in partial["rounds"]:
                running[end] = running.get(end, 0) + count
        rows = partial["columns"]
        if sink is not None:
            sink(partial["index"], rows)
        elif job.top is not None:
            merged = rows if best is None else concat_rows([best, rows], names)
            best = top_rows(merged, job)
        else:
            kept[partial["index"]] = rows
        if progress is not None:
            progress(len(done), len(plan))

    if progress is not None:
        progress(0, len(plan))
    if client is None:
        _run_local(data, job, plan, pairs, consume)
    else:
        run_on_client(client, compute_chunk, data, job, plan, pairs, consume)
    if len(done) != len(plan):
        raise RuntimeError(f"{len(plan) - len(done)} of {len(plan)} chunks did not report back")

    if sink is not None:
        columns = None
    elif job.top is not None:
        columns = concat_rows([best] if best is not None else [], names, job.analysis.wide)
        if job.adaptive is None:  # "auto" ranks the survivors among them by their row numbers too
            columns.pop("row", None)
    else:
        columns = concat_rows([kept[i] for i in sorted(kept)], names, job.analysis.wide)
    if job.adaptive is None:
        return ChunkedResult(columns, tally, tested, total, len(plan))
    return ChunkedResult(columns, tally, tested, total, len(plan),
                         concat_rows([survivors[i] for i in sorted(survivors)], names),
                         [[end, running[end]] for end in sorted(running)], cycles)
