"""Rows watched for their losses while a call of corrshift._core runs.

For each watched row (a pair, unit or feature of the call's results) the
call returns the wins (valid minus extreme cycles of its own cycles) at the
cycle where the row's extreme count reached the given losses, or -1. A call
of c cycles counts a prefix of a longer call's cycles (numbered dealings),
so the expected wins come from fixed runs of every prefix.
"""

import numpy as np
import pytest

from corrshift import _core
from test_core_entry import sound_matrix

FIRST = 23  # the calls deal the seed's cycles 24 onwards
CYCLES = 48
X = sound_matrix(12, 40, 5)
# A row that is 0 but in five samples: defined in every observed group, undefined in the cycles that deal a
# group none of them.
X[11] = np.where(np.isin(np.arange(40), [0, 1, 3, 14, 27]), np.arange(40), 0.0)
G1, G2 = np.arange(0, 40, 2, dtype=np.int32), np.arange(1, 40, 2, dtype=np.int32)
RNG = np.random.default_rng(8)
FIRSTS = RNG.integers(0, 12, 50).astype(np.int32)
SECONDS = ((FIRSTS + RNG.integers(1, 12, 50)) % 12).astype(np.int32)
SORTED = np.argsort(FIRSTS, kind="stable")
STARTS = np.array([0, 7, 8, 20, 33], dtype=np.int32)
COLUMNS, SIZES = np.arange(39, dtype=np.int32), np.array([13, 13, 13], dtype=np.int32)
STRATA = np.repeat(np.arange(4, dtype=np.int32), 10)


def _groups(**options):
    def call(c, first_cycle, **watch):
        found = _core.ztest_groups(X, COLUMNS, SIZES, "pearson", c, 2, first_cycle=first_cycle, seed=3, **options,
                                   **watch)
        counts = ("score_extreme", "score_valid") if "aggregate" in options else ("extreme", "valid")
        return tuple(found[k] for k in counts + (("watch_wins",) if watch else ()))

    return call


# Each call type: call(cycles, first_cycle, **watch) -> (extreme, valid[, wins]).
CALLS = {
    "z-test, all pairs": lambda c, f, **w: _core.ztest_exhaustive(X, G1, G2, "pearson", "two-sided", c, 2,
                                                                  first_cycle=f, **w)[4:],
    "z-test, listed pairs, strata": lambda c, f, **w: _core.ztest_indexed(
        X, FIRSTS, SECONDS, G1, G2, "spearman", "greater", c, 2, strata=STRATA, first_cycle=f, **w)[4:],
    "feature medians": lambda c, f, **w: _core.score_exhaustive(X, G1, G2, "pearson", "median", "two-sided", c, 2,
                                                                first_cycle=f, **w)[1:],
    "run means": lambda c, f, **w: _core.score_indexed(X, FIRSTS[SORTED], SECONDS[SORTED], G1, G2, "pearson",
                                                       "mean", "less", c, 2, first_cycle=f, **w)[2:],
    "unit medians": lambda c, f, **w: _core.score_units(X, FIRSTS, SECONDS, STARTS, G1, G2, "spearman", "median",
                                                        "two-sided", c, 2, first_cycle=f, **w)[1:],
    "across groups, all pairs": _groups(),
    "across groups, listed pairs, strata": _groups(pair_first=FIRSTS, pair_second=SECONDS, strata=STRATA),
    "across groups, feature means": _groups(aggregate="mean"),
    "across groups, unit medians": _groups(pair_first=FIRSTS, pair_second=SECONDS, aggregate="median",
                                           unit_starts=STARTS),
}


@pytest.mark.parametrize("name", CALLS)
def test_watched_wins_are_those_of_the_fixed_run_up_to_the_loss(name):
    call = CALLS[name]
    prefixes = [call(c, FIRST) for c in range(1, CYCLES + 1)]
    extreme = np.array([p[0] for p in prefixes], dtype=np.int64)  # cycles x rows
    valid = np.array([p[1] for p in prefixes], dtype=np.int64)
    rows = extreme.shape[1]
    rng = np.random.default_rng(rows)
    # Rows in any order, some more than once with other losses; some never reach theirs.
    positions = rng.integers(0, rows, 3 * rows).astype(np.int32)
    losses = np.minimum(rng.integers(1, 9, len(positions)), extreme[-1, positions] + rng.integers(0, 2, len(positions)))
    losses = np.maximum(losses, 1).astype(np.int32)
    extreme_w, valid_w, wins = call(CYCLES, FIRST, watch=(positions, losses))
    # Watching changes no count.
    assert np.array_equal(extreme_w, extreme[-1]) and np.array_equal(valid_w, valid[-1])
    reached = extreme[:, positions] >= losses
    at = reached.argmax(axis=0)
    expected = np.where(reached.any(axis=0), (valid - extreme)[at, positions], -1)
    assert np.array_equal(wins, expected)
    assert wins.dtype == np.int32 and (expected == -1).any() and (expected > 0).any()
    # Losses after undefined cycles too, where the call's rows have them.
    undefined = (valid[at, positions] < at + 1) & reached.any(axis=0)
    assert undefined.any() == ((valid[-1] > 0) & (valid[-1] < CYCLES)).any()


@pytest.mark.parametrize("watch, error, message", [
    (([0, 66], [1, 1]), IndexError, "watched positions must be rows"),
    (([-1], [1]), IndexError, "watched positions must be rows"),
    (([3, 4], [1, 0]), ValueError, "watched losses must be at least 1"),
    (([3, 4], [1]), ValueError, "one-dimensional and of one length"),
    (([[3]], [[1]]), ValueError, "one-dimensional and of one length"),
])
def test_watched_rows_are_checked(watch, error, message):
    positions, losses = (np.array(w, dtype=np.int32) for w in watch)
    with pytest.raises(error, match=message):
        CALLS["z-test, all pairs"](5, 0, watch=(positions, losses))
