"""A chunk's rows reduced before the next chunk arrives: the best ``top`` rows, the rows under ``max_p``,
and the tally of every tested row's permutation p-value.

Rows are dictionaries of equal-length numpy arrays (feature indices and the
native values; ``extreme`` and ``valid`` count the permutation cycles at
least as extreme as the observed statistic, and those in which it was
defined). The order of the best rows is total, so the kept rows do not
depend on how the pairs were chunked.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING

import numpy as np

from ._analyses import analysis_of
from ._pvalues import PValueTally, tally_by_extreme, tested_counts
from ._tables import column_pvalues, statistic

if TYPE_CHECKING:
    from ._chunk_engine import Job
    from ._chunk_plan import Chunk


#: The types of columns other than the engine's float32 values (those of an empty table).
_COLUMN_TYPES = {"first": np.int32, "second": np.int32, "feature": np.int32, "extreme": np.uint32,
                 "valid": np.uint32, "p_permutation": np.float64, "cycles": np.int64, "row": np.int64}


def tested_rows(columns: dict[str, np.ndarray], p: np.ndarray | None = None) -> np.ndarray:
    """Rows with a finite statistic and a defined permutation p-value (``p``, when already formed)."""
    return analysis_of(columns).tested(columns, column_pvalues(columns) if p is None else p)


def take_rows(columns: dict[str, np.ndarray], index) -> dict[str, np.ndarray]:
    """The given rows of every column."""
    return {name: values[index] for name, values in columns.items()}


def concat_rows(parts: Iterable[dict[str, np.ndarray]], names: Iterable[str],
                wide: tuple[str, ...] = ()) -> dict[str, np.ndarray]:
    """Rows of several tables one after another (an empty table without parts: ``wide`` names its float64
    columns)."""
    parts = list(parts)
    if not parts:
        return {name: np.zeros(0, np.float64 if name in wide else _COLUMN_TYPES.get(name, np.float32))
                for name in names}
    return {name: np.concatenate([p[name] for p in parts]) for name in parts[0]}


def kth_smallest(values: np.ndarray, k: int):
    """The k-th smallest of ``values`` (k from 1; no NaN): ``np.partition(values, k - 1)[k - 1]``.

    When k is small next to the count (a chunk's best rows), a strided
    sample bounds the k-th value from above first, a few standard deviations
    past the sample rank k's share would have, and only the values under
    the bound are partitioned: a pass of comparisons instead of a selection
    over every value. Where fewer than k values lie under the bound (a
    sample that happened to meet only the smallest values), the whole array
    is partitioned; the result is the same either way.
    """
    n = len(values)
    step = n // (64 * k)
    if step >= 4:
        sample = values[::step]
        share = len(sample) * k / n
        rank = min(len(sample) - 1, int(share + 4 * np.sqrt(share) + 16))
        bound = np.partition(sample, rank)[rank]
        under = values[values <= bound]
        if len(under) >= k:
            values = under
    return np.partition(values, k - 1)[k - 1]


def _best_k(keys: list[np.ndarray], k: int) -> np.ndarray:
    """Positions of the k smallest rows in the lexicographic order of ``keys``
    (most significant first), then of their positions, best first.

    Selects key by key: the rows below the k-th smallest value of a key are
    in, those above it out, and only the ties at that value go on to the
    next key; so each step is a linear-time partition and only the k
    selected rows are sorted, however many rows tie on the first keys. A
    key on which the remaining rows all tie costs one pass, and a boolean
    key a count. Rows are taken in ascending position throughout, and the
    final sort is stable, so rows tied on every key come in position order.
    """
    chosen = []
    left = None  # every row, not yet listed
    for key in keys:
        values = key if left is None else key[left]
        if len(values) <= k:
            break
        if values.dtype == np.bool_:
            cut = np.count_nonzero(~values) < k
        elif values.min() == values.max():
            continue
        else:
            cut = kth_smallest(values, k)
        below = values < cut
        tied = values == cut
        taken = np.count_nonzero(below)
        if taken:
            chosen.append(np.flatnonzero(below) if left is None else left[below])
            k -= taken
        if left is not None or np.count_nonzero(tied) < len(values):
            left = np.flatnonzero(tied) if left is None else left[tied]
    chosen.append(np.arange(min(k, len(keys[0]))) if left is None else left[:k])
    rows = np.concatenate(chosen)
    return rows[np.lexsort([key[rows] for key in reversed(keys)])]


def top_rows(columns: dict[str, np.ndarray], job: Job, p: np.ndarray | None = None,
             tested: np.ndarray | None = None, first_row: int = 0) -> dict[str, np.ndarray]:
    """The ``job.top`` best rows, best first.

    Order: tested rows before untested ones; then the permutation p-value
    ascending, the normal p-value ascending (z-tests) and the statistic's
    magnitude descending; then the row number ascending. Untested rows are
    ordered by row number alone. The order is total, so the kept rows do not
    depend on how the rows were chunked. The row numbers are
    ``columns["row"]``, or else ``first_row`` on in the columns' order (a
    chunk's rows), and the kept rows carry them as ``row``. ``p`` and
    ``tested``: the rows' permutation p-values and tested rows, when already
    known.
    """
    keys = job.analysis.ranking_keys(columns, column_pvalues(columns) if p is None else p, tested)
    numbered = "row" in columns
    if numbered:
        keys.append(columns["row"])
    best = _best_k(keys, job.top)
    kept = take_rows(columns, best)
    if not numbered:
        kept["row"] = first_row + best.astype(np.int64)
    return kept


def _top_by_counts(columns: dict[str, np.ndarray], chunk: Chunk, job: Job) -> dict | None:
    """:func:`reduce_rows` for ``top`` from the permutation counts, or None where they do not settle it.

    When more than ``top`` rows are tested and all of them count the same
    valid cycles (the usual case), the p-value rises with ``extreme`` alone:
    the tally's counts per ``extreme`` value give the smallest count c at
    which ``top`` tested rows have been reached, and no row above c can be
    among the best. Only the rows at or under c are ranked, with their
    original row numbers, so the result equals ranking every row.
    """
    # The rows with a finite statistic, no p-value formed. Rows among them
    # that no cycle counted (no p-value) either make the valid counts differ
    # or, all of them, leave one count: the general path takes both.
    tested = np.isfinite(statistic(columns))
    extreme = np.asarray(columns["extreme"])
    every, hits, counted = tested_counts(extreme, columns["valid"], tested)
    if len(counted) <= job.top or counted.min() != counted.max():
        return None
    distinct, tally = tally_by_extreme(hits, counted[0])
    at = np.searchsorted(np.cumsum(tally.counts), job.top)
    if at == len(distinct) - 1:  # every tested row is a candidate (no cycle ever extreme, say)
        return None
    under = extreme <= distinct[at]
    rows = np.flatnonzero(under if every else under & tested)
    candidates = take_rows(columns, rows)
    if "row" not in candidates:
        candidates["row"] = chunk.row + rows.astype(np.int64)
    return {"index": chunk.index, "columns": top_rows(candidates, job), "tally": tally, "tested": len(counted),
            "rows": len(tested)}


def reduce_rows(columns: dict[str, np.ndarray], chunk: Chunk, job: Job) -> dict:
    """Reduce one chunk's rows; the result is what a chunk sends back."""
    adaptive = "p_permutation" in columns  # p-values of their own, not from the counts
    if job.top is not None and not adaptive:
        reduced = _top_by_counts(columns, chunk, job)
        if reduced is not None:
            return reduced
    p = column_pvalues(columns)
    tested = tested_rows(columns, p)
    tally = (PValueTally.of(p[tested]) if adaptive
             else PValueTally.of_counts(columns["extreme"], columns["valid"], tested))
    if job.top is not None:
        columns = top_rows(columns, job, p, tested, first_row=chunk.row)
    elif job.max_p is not None:
        columns = take_rows(columns, tested & (p <= job.max_p))
    return {"index": chunk.index, "columns": columns, "tally": tally, "tested": int(tested.sum()),
            "rows": len(tested)}
