"""Plans of chunks: the pairs of a run cut into chunks that follow the pair order of one single call.

- z-tests over all pairs: blocks of first features ``[a, b)`` with the pairs
  ``(i, j)``, ``i < j``, in condensed order;
- scores over all pairs: blocks of features, each feature ``i`` with the pairs
  ``(i, j)`` for every ``j != i`` in increasing ``j``, so every feature's run
  of pairs is complete (the indexed score of such a run equals the exhaustive
  score bit for bit, as correlations are symmetric in the two rows);
- given pairs: slices of the given list; for scores, slices end only where
  the first feature changes, so no run of pairs is split;
- between two sets: blocks of one set's rows, each with every row of the
  other set.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING

import numpy as np

from ._pairs import pairs_per_first

if TYPE_CHECKING:
    from ._analyses import Analysis


@dataclasses.dataclass(frozen=True)
class Chunk:
    """One chunk of pairs.

    ``lo``/``hi`` delimit a block of first features ``[lo, hi)`` when the run
    covers all pairs (between two sets: a block of one set's rows, with
    every row of the other set), or a slice ``[lo, hi)`` of the given pair
    list. ``row``
    is the position of the chunk's first result row in the full table.
    """

    index: int
    lo: int
    hi: int
    row: int


def plan_all_pairs(features: int, analysis: Analysis, chunk_pairs: int) -> list[Chunk]:
    """Blocks of first features holding about ``chunk_pairs`` pairs each.

    A block holds at least one feature, whatever its pair count, so pairs
    that share a first feature stay together. Blocks without pairs (the last
    feature of a z-test) are merged into the block before them.
    """
    return _feature_blocks(pairs_per_first(features, analysis.per_feature), analysis.per_feature, chunk_pairs)


def _feature_blocks(counts: np.ndarray, per_feature: bool, chunk_pairs: int, offset: int = 0,
                    first_index: int = 0) -> list[Chunk]:
    """Blocks of consecutive rows ``offset + i`` holding about ``chunk_pairs`` pairs each (row i has
    ``counts[i]``); chunks numbered from ``first_index``, results numbered by feature (``per_feature``) or
    by pair."""
    ends = np.cumsum(counts)
    chunks: list[Chunk] = []
    a = 0
    while a < len(counts):
        before = int(ends[a - 1]) if a else 0
        b = max(int(np.searchsorted(ends, before + chunk_pairs, side="right")), a + 1)
        if ends[b - 1] > before or per_feature:
            row = offset + a if per_feature else before
            chunks.append(Chunk(first_index + len(chunks), offset + a, offset + b, row))
        a = b
    return chunks


def plan_rectangle(features: int, count_a: int, same: np.ndarray | None, analysis: Analysis,
                   chunk_pairs: int) -> list[Chunk]:
    """Blocks of set A's rows (the first ``count_a`` of ``features``), each with every row of set B, holding
    about ``chunk_pairs`` pairs each; for scores, then blocks of set B's rows, each with every row of set A
    (a score covers all of a row's pairs). ``same`` as in :class:`Job`."""
    partners = np.concatenate([np.full(count_a, features - count_a), np.full(features - count_a, count_a)])
    if same is not None:
        partners -= np.concatenate([np.isin(same[:count_a], same[count_a:]),
                                    np.isin(same[count_a:], same[:count_a])])
    chunks = _feature_blocks(partners[:count_a], analysis.per_feature, chunk_pairs)
    if analysis.per_feature:
        chunks += _feature_blocks(partners[count_a:], True, chunk_pairs, count_a, len(chunks))
    return chunks


def run_starts(pair_first: np.ndarray) -> np.ndarray:
    """Positions where a run of pairs with the same first feature begins."""
    n = len(pair_first)
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    change = np.flatnonzero(pair_first[1:] != pair_first[:-1]) + 1
    return np.concatenate(([0], change)).astype(np.int64)


def plan_given_pairs(pair_first: np.ndarray, analysis: Analysis, chunk_pairs: int) -> list[Chunk]:
    """Slices of a given pair list holding about ``chunk_pairs`` pairs each.

    For scores the list must be sorted by first feature; slices then end only
    where a run ends, a run longer than ``chunk_pairs`` making a slice of its
    own.
    """
    n = len(pair_first)
    if not analysis.per_feature:
        bounds = list(range(0, n, chunk_pairs)) + [n]
        return [Chunk(i, lo, hi, lo) for i, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:]))]
    if np.any(pair_first[1:] < pair_first[:-1]):
        raise ValueError("scores over given pairs need the pairs sorted by first feature")
    starts = np.append(run_starts(pair_first), n)
    runs = len(starts) - 1
    chunks: list[Chunk] = []
    i = 0
    while i < runs:
        lo = int(starts[i])
        j = max(int(np.searchsorted(starts, lo + chunk_pairs, side="right")) - 1, i + 1)
        chunks.append(Chunk(len(chunks), lo, int(starts[j]), i))
        i = j
    return chunks


def chunk_slices(pairs, chunk: Chunk):
    """The chunk's slice (first, second) of a given pair list; (None, None) over all pairs."""
    if pairs is None:
        return None, None
    first, second = pairs
    return first[chunk.lo:chunk.hi], second[chunk.lo:chunk.hi]
