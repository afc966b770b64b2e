"""permutations="auto": each row runs until its decision at the FDR level is settled.

The p-value is the anytime-valid Besag-Clifford one, checked for validity
against an exact float64 model of the stopping rule; the rounds run the
engine's numbered cycles, so a row that ran c cycles holds the counts of a
fixed run of c permutations, bit for bit.
"""

import dataclasses
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.special import betaln, gammaln

import corrshift
from corrshift import _core, _adaptive as adaptive, _adaptive_runs as runs, _native as native
from corrshift._adaptive import LOSSES, AdaptiveRun, round_ends
from corrshift._adaptive_runs import score_auto, set_auto, ztest_auto
from corrshift._prepare import prepare
from corrshift._cli import main
from corrshift import ranked
from corrshift._sets import unit_pairs

QUIET = dict(progress=False, threads=2)


def _changed_data(k=24, n=(24, 24), changed=4, seed=0):
    """Independent features, and ``changed`` pairs (0, 1), (2, 3), ... correlated in group 1 only."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(k, sum(n)))
    for a in range(0, 2 * changed, 2):
        x[a + 1, :n[0]] = x[a, :n[0]] + 0.3 * rng.normal(size=n[0])
    return x


# --- the numbered cycles ------------------------------------------------------------------------


@pytest.mark.parametrize("strata", [None, np.repeat(np.arange(4), 10).astype(np.int32)])
@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_calls_over_consecutive_cycles_count_what_one_call_counts(method, strata):
    x = np.random.default_rng(1).normal(size=(12, 40)).astype(np.float32)
    g1, g2 = np.arange(0, 40, 2, dtype=np.int32), np.arange(1, 40, 2, dtype=np.int32)
    args = (x, g1, g2, method, "two-sided")
    whole = _core.ztest_exhaustive(*args, 90, 2, strata=strata, seed=5)
    parts = [_core.ztest_exhaustive(*args, m, threads, strata=strata, seed=5, first_cycle=start)
             for start, m, threads in ((0, 17, 1), (17, 40, 2), (57, 33, 3))]
    for k in (4, 5):
        assert np.array_equal(whole[k], sum(p[k] for p in parts))
    # Another seed, or the same cycles again, counts otherwise.
    assert not np.array_equal(whole[4], _core.ztest_exhaustive(*args, 90, 2, strata=strata, seed=6)[4])
    again = _core.ztest_exhaustive(*args, 33, 2, strata=strata, seed=5, first_cycle=0)
    assert not np.array_equal(parts[2][4], again[4])


@pytest.mark.parametrize("call, message", [
    (dict(first_cycle=-1), "first_cycle must be at least 0"),
    (dict(first_cycle=2 ** 63 - 5), "first_cycle \\+ permutations must be below 2\\*\\*63"),
])
def test_first_cycle_is_checked(call, message):
    x = np.random.default_rng(1).normal(size=(3, 10)).astype(np.float32)
    g1, g2 = np.arange(5, dtype=np.int32), np.arange(5, 10, dtype=np.int32)
    with pytest.raises(ValueError, match=message):
        _core.ztest_exhaustive(x, g1, g2, "pearson", "two-sided", 9, 1, **call)


def test_an_exact_test_starts_at_the_first_split():
    x = np.random.default_rng(1).normal(size=(3, 8)).astype(np.float32)
    g1, g2 = np.arange(4, dtype=np.int32), np.arange(4, 8, dtype=np.int32)
    with pytest.raises(ValueError, match="first_cycle must be 0"):
        _core.ztest_exhaustive(x, g1, g2, "pearson", "two-sided", 69, 1, exact=True, first_cycle=3)


# --- the stopping rule against a float64 model --------------------------------------------------


def _stopped_pvalue_distribution(cap):
    """Exact law of the p-value of one row under the null hypothesis when it runs without a rejection.

    A continuous null statistic makes the permuted statistics' losses
    Bernoulli(U) given U ~ Uniform(0, 1) (the observed statistic's rank
    among them is uniform). Over the rounds, the chance of a path of loss
    counts is the product of the rounds' binomial coefficients times
    B(l + 1, t - l + 1). Returns (values, probabilities) of the p-value.
    """
    ends = [0, *round_ends(cap)]
    alive = {0: 0.0}  # losses so far (< h) -> log of the summed binomial products
    law = {}
    for start, end in zip(ends[:-1], ends[1:]):
        step = end - start
        after = {}
        for l, weight in alive.items():
            before = LOSSES / (start - l + LOSSES) if start else 1.0
            for extra in range(step + 1):
                total = l + extra
                w = weight + gammaln(step + 1) - gammaln(extra + 1) - gammaln(step - extra + 1)
                if total >= LOSSES:  # stops: the value it had before this round
                    law[before] = law.get(before, 0.0) + math.exp(w + betaln(total + 1, end - total + 1))
                else:
                    after[total] = np.logaddexp(after.get(total, -np.inf), w)
        alive = after
    for l, weight in alive.items():
        value = min(LOSSES / (cap - l + LOSSES), (l + 1) / (cap + 1))
        law[value] = law.get(value, 0.0) + math.exp(weight + betaln(l + 1, cap - l + 1))
    values = np.array(sorted(law))
    return values, np.array([law[v] for v in values])


@pytest.mark.parametrize("cap", [LOSSES, 37, 400])
def test_the_pvalue_is_valid_whenever_the_row_stops(cap):
    values, chances = _stopped_pvalue_distribution(cap)
    assert math.isclose(chances.sum(), 1.0, rel_tol=1e-9)
    # P(p <= a) <= a at every value a it takes; the smallest is 1 / (cap + 1).
    assert np.all(np.cumsum(chances) <= values * (1 + 1e-9))
    assert values[0] == pytest.approx(1 / (cap + 1))


def _settled(counts, ends, fdr=0.05):
    """Runs AdaptiveRun over rounds whose counts per row are given, as run_adaptive does."""
    tested = np.ones(len(counts[0][0]), bool)
    state = AdaptiveRun.start(tested)
    for (extreme, valid), end in zip(counts, ends):
        rows = np.flatnonzero(state.running)
        state.settle(rows, np.asarray(extreme)[rows], np.asarray(valid)[rows], end, ends[-1], fdr, len(tested))
    return state


def test_rows_stop_by_losses_rejection_or_the_cap():
    # Rows: many losses in round one; ten losses only in round two; never a loss; one loss.
    state = _settled([([12, 4, 0, 1], [20, 20, 20, 20]), ([0, 7, 0, 0], [20, 20, 20, 20])], [20, 40])
    # Row 0 keeps the value before its first round (1); row 1 the value after round one, 10 / (16 + 10).
    assert state.p[0] == 1.0 and state.p[1] == pytest.approx(10 / 26)
    assert list(state.cycles) == [20, 40, 40, 40] and not state.running.any()
    # At the cap, the fixed-count value where it is smaller: 1 / 41 and 2 / 41.
    assert state.p[2] == pytest.approx(1 / 41) and state.p[3] == pytest.approx(2 / 41)


def test_a_row_stops_once_its_pvalue_is_below_the_threshold():
    # 40 rows, 39 plainly not significant; the other without losses: after 400 cycles p = 10 / 410, above
    # the threshold 0.05 * 1 / 40 = 0.00125; 7000 more cycles bring it to 10 / 7410 (still above), 1000 more
    # to 10 / 8410, below: it stops.
    state = _settled([(np.r_[0, np.full(39, 20)], np.full(40, 400))], [400, 10 ** 6])
    assert state.running[0] and not state.running[1:].any() and state.p[0] == pytest.approx(10 / 410)
    for more, running in ((7000, True), (1000, False)):
        state.settle(np.array([0]), np.zeros(1, int), np.array([more]), 400 + more, 10 ** 6, 0.05, 40)
        assert state.running[0] == running
    assert state.p[0] == pytest.approx(10 / 8410) and state.cycles[0] == 1400


@pytest.mark.parametrize("outside", [(), (0.001, 0.02)])
def test_rounds_kept_state_stops_the_rows_a_fresh_look_stops(outside):
    # The rounds pass the running rows the state keeps, and the threshold counts the stopped rows' small
    # p-values it keeps; a state told fresh copies of the rows finds both in its arrays. Strong rows (rare
    # losses) among null ones, with frozen values for some rows that lose for the h-th time.
    rng = np.random.default_rng(3)
    n, cap = 3000, 10 ** 6
    chance = np.where(rng.random(n) < 0.03, 1e-5, rng.random(n))
    tested = rng.random(n) < 0.95
    kept, fresh = AdaptiveRun.start(tested), AdaptiveRun.start(tested)
    start = 0
    ends = list(round_ends(cap))[:23]
    for end in ends:
        rows = kept.running_rows()
        assert np.array_equal(rows, np.flatnonzero(fresh.running))
        extreme = rng.binomial(end - start, chance[rows])
        valid = np.full(len(rows), end - start)
        stopped = np.where(rng.random(len(rows)) < 0.1, 10 / (rng.integers(10, 20000, len(rows)) + 10), np.nan)
        for state, given in ((kept, rows), (fresh, rows.copy())):
            state.settle(given, extreme, valid, end, cap, 0.05, n, outside, stopped)
        start = end
    assert np.array_equal(kept.running, fresh.running) and np.array_equal(kept.p, fresh.p, equal_nan=True)
    rejected = ~kept.running & (kept.extreme < LOSSES) & (kept.cycles < ends[-1])
    assert rejected.sum() > 50


@pytest.mark.parametrize("seed", range(4))
def test_bh_threshold_matches_scipy(seed):
    p = np.random.default_rng(seed).uniform(size=300) ** 4
    q = stats.false_discovery_control(p)
    rejected = q <= 0.05
    threshold = adaptive.bh_threshold(p, 0.05, len(p))
    assert np.array_equal(p <= threshold, rejected) if rejected.any() else threshold == 0


def test_pair_positions_of_condensed_rows():
    k = 9
    i, j = np.triu_indices(k, 1)
    rows = np.arange(len(i))
    assert np.array_equal(adaptive.pair_rows(rows, k), (i, j))
    assert np.array_equal(adaptive.condensed_rows(i, j, k), rows)


@pytest.mark.parametrize("features, pairs, dtype", [(1, 0, np.int32), (40, 800, np.int64), (3000, 500, np.int32)])
def test_compacted_pairs_and_dense_widths_equal_their_sorted_sets(features, pairs, dtype):
    # Pairs over a few features, and scattered over many, against the features' sorted set and each dense
    # group's own set.
    rng = np.random.default_rng(features)
    first, second = rng.integers(0, features, (2, pairs)).astype(dtype)
    used, a, b = adaptive.compact_pairs(first, second)
    expected = np.union1d(first, second)
    assert np.array_equal(used, expected) and a.dtype == b.dtype == np.int32
    assert np.array_equal(a, np.searchsorted(expected, first)) and np.array_equal(b, np.searchsorted(expected, second))
    if pairs:
        groups, widths = adaptive._dense_groups(a, b, np.arange(pairs), len(used), None)
        assert widths == [len(np.union1d(a[g], b[g])) for g in groups]
        assert len(groups) == (features < 100)  # the pairs among 40 features pay as one dense block


@pytest.mark.parametrize("features, pairs", [(5, 12), (70, 900), (130, 3000)])
@pytest.mark.parametrize("bits", ["_bits_by_bytes", "_bits_by_words"])
def test_common_neighbours_equal_the_intersections_of_neighbour_sets(features, pairs, bits, monkeypatch):
    # Word boundaries (64, 128 features), pairs listed twice or both ways, a feature paired with itself, and
    # pairs taken a few at a time; set bits counted by bytes (numpy 1) or words (numpy 2).
    if bits == "_bits_by_words" and not hasattr(np, "bitwise_count"):
        pytest.skip("numpy 1 counts bits by bytes")
    monkeypatch.setattr(adaptive, "row_bits", getattr(adaptive, bits))
    monkeypatch.setattr(adaptive, "NEIGHBOUR_BYTES", 64)
    rng = np.random.default_rng(pairs)
    a, b = rng.integers(0, features, (2, pairs)).astype(np.int32)
    a, b = np.r_[a, b[:3], a[0]], np.r_[b, a[:3], a[0]]
    neighbours = [set() for _ in range(features)]
    for i, j in zip(a, b):
        neighbours[i].add(j)
        neighbours[j].add(i)
    expected = [len(neighbours[i] & neighbours[j]) for i, j in zip(a, b)]
    assert adaptive._common_neighbours(a, b, features).tolist() == expected


@pytest.mark.parametrize("most, dense", [(None, True), (435, True), (434, False)])
def test_a_dense_block_holds_at_most_the_pairs_allowed(most, dense):
    # All 435 pairs of features 3..32 (dense pays) and two pairs apart (listed).
    i, j = np.triu_indices(30, 1)
    first, second = np.r_[i + 3, 0, 1], np.r_[j + 3, 40, 41]
    groups = adaptive.pair_groups(first, second, most)
    assert [len(g) for g in groups] == ([435, 2] if dense else [437])


# --- the engine's rounds: the counts of a fixed run ---------------------------------------------


def _fixed_counts(prep, cycles, method, seed, **options):
    """Counts of fixed runs of each distinct cycle count."""
    found = {}
    for c in np.unique(cycles):
        dealing = native.Dealing(prep.strata, seed)
        found[c] = options["call"](prep, int(c), dealing)
    return found


def _assert_prefix_counts(columns, fixed):
    for c, (extreme, valid) in fixed.items():
        rows = columns["cycles"] == c
        assert rows.any()
        assert np.array_equal(columns["extreme"][rows], extreme[rows])
        assert np.array_equal(columns["valid"][rows], valid[rows])


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize("listed, strata", [(False, False), (True, False), (False, True)])
def test_a_row_that_ran_c_cycles_has_the_counts_of_a_fixed_run_of_c(method, listed, strata):
    x = _changed_data(k=16, changed=3)
    if method == "spearman":
        x = np.round(x * 2)  # ties
    labels = np.repeat(["a", "b"], 24)
    prep = prepare(x, None, None, groupby=labels, groups=("a", "b"), method=method,
                   strata=np.tile([0, 1], 24) if strata else None)
    pairs = None
    if listed:
        rng = np.random.default_rng(2)
        first = rng.integers(0, 16, 60).astype(np.int32)
        second = ((first + rng.integers(1, 16, 60)) % 16).astype(np.int32)
        pairs = (np.r_[first, 0, 2, 4], np.r_[second, 1, 3, 5].astype(np.int32))
    dealing = native.Dealing(prep.strata, 11)
    columns = ztest_auto(prep, pairs, method, "two-sided", 2, False, dealing, 0.05, 3000)
    assert len(np.unique(columns["cycles"])) >= 5

    def call(prep, c, dealing):
        got = native.ztest(prep.matrix, prep.group1, prep.group2, method, "two-sided", c, 2, pairs=pairs,
                           dealing=dealing)
        return got["extreme"], got["valid"]

    _assert_prefix_counts(columns, _fixed_counts(prep, columns["cycles"], method, 11, call=call))


@pytest.mark.parametrize("aggregate", ["mean", "median"])
def test_feature_and_set_scores_have_the_counts_of_fixed_runs(aggregate):
    x = _changed_data(k=14, changed=3, seed=3)
    x[13, :24] = 1.0  # constant in group 1: excluded from every score
    prep = prepare(x, np.arange(24), np.arange(24, 48))
    dealing = native.Dealing(None, 4)
    columns = score_auto(prep, None, "pearson", aggregate, "two-sided", 2, False, dealing, 0.05, 2000)
    assert np.isnan(columns["p_permutation"][13]) and len(np.unique(columns["cycles"][:13])) >= 2

    def features(prep, c, dealing):
        got = native.score(prep.matrix, prep.group1, prep.group2, "pearson", aggregate, "two-sided", c, 2,
                           exclude=prep.undefined, dealing=dealing)
        return got["extreme"], got["valid"]

    tested = ~np.isnan(columns["p_permutation"])
    fixed = _fixed_counts(prep, columns["cycles"][tested], "pearson", 4, call=features)
    _assert_prefix_counts({k: columns[k][tested] for k in ("cycles", "extreme", "valid")}, {c: (e[tested], v[tested])
                                                                         for c, (e, v) in fixed.items()})

    sets = {"one": [0, 1, 2, 3], "two": [4, 5, 6], "three": [7, 8, 9, 10, 11]}
    first, second, starts, _ = unit_pairs(sets, prep.features, prep.undefined)
    columns = set_auto(prep, (first, second, starts), "pearson", aggregate, "two-sided", 2, False, dealing,
                       0.05, 2000)

    def units(prep, c, dealing):
        got = native.score_units(prep.matrix, prep.group1, prep.group2, "pearson", aggregate, "two-sided", c, 2,
                                 (first, second), starts, dealing=dealing)
        return got["extreme"], got["valid"]

    _assert_prefix_counts(columns, _fixed_counts(prep, columns["cycles"], "pearson", 4, call=units))


# --- through the API and the command line -------------------------------------------------------


def _significant(table):
    chosen = table[table.q_permutation <= 0.05]
    return set(zip(chosen.feature_a.astype(int), chosen.feature_b.astype(int)))


def test_auto_decides_as_a_long_fixed_run_and_stops_most_pairs_early():
    x = _changed_data(k=30, changed=4)
    res = corrshift.ztest(x, range(24), range(24, 48), permutations="auto", **QUIET)
    assert res.attrs["permutations"] == "auto" and res.attrs["max_permutations"] == math.ceil(435 / 0.05) - 1
    fixed = corrshift.ztest(x, range(24), range(24, 48), permutations=res.attrs["max_permutations"], **QUIET)
    assert _significant(res) == _significant(fixed) == {(2, 3), (4, 5), (6, 7)}
    # Most pairs stop within a few dozen cycles; the changed ones run until they are decided.
    assert res.cycles.median() <= 50 and res.cycles.max() <= res.attrs["max_permutations"]
    assert res.cycles.sum() < 0.05 * len(res) * res.attrs["max_permutations"]
    assert res.columns[-1] == "cycles"


def test_auto_under_the_null_is_not_anti_conservative():
    x = np.random.default_rng(7).normal(size=(40, 60))
    res = corrshift.ztest(x, range(30), range(30, 60), permutations="auto", **QUIET)
    assert (res.p_permutation <= 0.05).mean() <= 0.07
    assert (res.q_permutation <= 0.05).sum() <= 2


def test_scores_and_sets_run_auto():
    x = pd.DataFrame(_changed_data(k=20, changed=4), index=[f"g{i}" for i in range(20)])
    scores = corrshift.score(x, range(24), range(24, 48), permutations="auto", **QUIET)
    assert "cycles" in scores.columns and scores.attrs["permutations"] == "auto"
    fixed = corrshift.score(x, range(24), range(24, 48), permutations=scores.attrs["max_permutations"], **QUIET)
    assert scores.p_permutation.idxmin() == fixed.p_permutation.idxmin()
    sets = corrshift.score(x, range(24), range(24, 48), permutations="auto", **QUIET,
                           sets={"changed": [f"g{i}" for i in range(2, 8)], "plain": ["g10", "g11", "g12"]})
    assert list(sets.columns) == ["set", "pairs", "score", "p_permutation", "q_permutation", "cycles"]
    assert list(sets.q_permutation <= 0.05) == [True, False] and sets.attrs["permutations"] == "auto"


def test_few_splits_give_the_exact_test_also_with_auto():
    x = np.random.default_rng(2).normal(size=(4, 8))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = corrshift.ztest(x, range(4), range(4, 8), permutations="auto", **QUIET)
    assert res.attrs["exact"] and res.attrs["permutations"] == 69 and "cycles" not in res.columns


@pytest.mark.parametrize("options, message", [
    (dict(permutations="many"), 'permutations must be a whole number or "auto"'),
    (dict(permutations=100, max_permutations=1000), "max_permutations is the most cycles"),
    (dict(permutations="auto", fdr=0), "fdr must be a number between 0 and 1"),
    (dict(permutations="auto", max_permutations=0), "max_permutations must be between"),
])
def test_adaptive_options_are_checked(options, message):
    x = np.random.default_rng(2).normal(size=(4, 20))
    with pytest.raises(ValueError, match=message):
        corrshift.ztest(x, range(10), range(10, 20), **QUIET, **options)


def test_command_line_runs_auto(tmp_path, capsys):
    data, samples = tmp_path / "data.tsv", tmp_path / "samples.tsv"
    pd.DataFrame(_changed_data(k=10, changed=2), index=[f"f{i}" for i in range(10)],
                 columns=[f"s{j}" for j in range(48)]).to_csv(data, sep="\t")
    pd.DataFrame({"kind": np.repeat(["a", "b"], 24)}, index=[f"s{j}" for j in range(48)]).to_csv(samples, sep="\t")
    out = tmp_path / "out.tsv"
    assert main(["ztest", str(data), "--groups", str(samples), "--by", "kind", "--compare", "a", "b",
                 "--permutations", "auto", "--max-permutations", "2000", "--out", str(out), "--quiet"]) == 0
    table = pd.read_csv(out, sep="\t")
    assert table.cycles.max() == 2000 and table.cycles.min() >= LOSSES
    assert "auto permutations (" in capsys.readouterr().out


def test_modules_of_running_pairs_run_as_dense_blocks():
    # Two modules of 30 features (all their pairs running) joined by scattered pairs to 200 other features.
    rng = np.random.default_rng(0)
    modules = [np.triu_indices(30, 1), tuple(t + 30 for t in np.triu_indices(30, 1))]
    scattered = (rng.integers(0, 60, 150), rng.integers(60, 260, 150))
    first = np.concatenate([modules[0][0], modules[1][0], scattered[0]])
    second = np.concatenate([modules[0][1], modules[1][1], scattered[1]])
    groups = adaptive.pair_groups(first, second)
    assert sorted(len(g) for g in groups) == [150, 435, 435]
    assert np.array_equal(np.sort(np.concatenate(groups)), np.arange(len(first)))


@pytest.mark.parametrize("share, halves", [(0.9, False), (0.3, False), (1.0, True)])
def test_many_running_pairs_run_as_one_block_unless_apart(share, halves):
    # The first rounds: 500 features, many of their pairs running (too many to search for modules). A random
    # share of all pairs (every feature paired with most others, or only with some) makes one block; all
    # pairs within each half of the features, two.
    i, j = np.triu_indices(500, 1)
    keep = np.random.default_rng(1).random(len(i)) < share
    if halves:
        keep &= (i < 250) == (j < 250)
    groups = adaptive.pair_groups(i[keep], j[keep])
    assert sorted(len(g) for g in groups) == ([31125, 31125] if halves else [int(keep.sum())])
    assert np.array_equal(np.sort(np.concatenate(groups)), np.arange(keep.sum()))


def test_auto_with_min_cells_and_classes():
    rng = np.random.default_rng(5)
    counts = rng.poisson(1.0, size=(12, 60)).astype(float)
    counts[11, :] = 0.0
    counts[11, :3] = 1.0  # observed in 3 samples of group 1 only: left out with min_cells=5
    res = corrshift.ztest(counts, range(30), range(30, 60), permutations="auto", min_cells=5, **QUIET)
    assert res.attrs["filtered"] == [11] and len(res) == 55
    assert res.cycles.min() >= LOSSES and res["class"].notna().all()
    fixed = corrshift.ztest(counts, range(30), range(30, 60), permutations=9, min_cells=5, **QUIET)
    np.testing.assert_array_equal(res.z_diff, fixed.z_diff)
    assert list(res["class"]) == list(fixed["class"])

# --- in chunks: a first pass per chunk, a second over the survivors ------------------------------

CHUNKED_DATA = _changed_data(k=24, changed=4, seed=5)
CHUNKED_DATA[20, :24] = 1.0  # constant in group 1: untested rows, and no part in any score
# The changed pairs, and random ones among the other features (scores: the changed features by them alone).
GIVEN_PAIRS = [(0, 1), (2, 3), (4, 5), (6, 7)] + [(int(a), int(b)) for a, b in
                                                  np.random.default_rng(6).integers(8, 24, (150, 2)) if a != b]
CHUNK_CASES = [
    (corrshift.ztest, dict()),
    (corrshift.ztest, dict(pairs=GIVEN_PAIRS, method="spearman")),
    (corrshift.score, dict(max_permutations=4000)),
    (corrshift.score, dict(pairs=GIVEN_PAIRS, aggregate="median", max_permutations=4000)),
]
quiet_constant = pytest.mark.filterwarnings("ignore:1 feature is constant")


def _auto(test, **options):
    return test(CHUNKED_DATA, range(24), range(24, 48), permutations="auto", **QUIET, **options)


def _decided(table):
    return set(np.flatnonzero(table.q_permutation <= table.attrs["fdr"]))


@quiet_constant
@pytest.mark.parametrize("test, options", CHUNK_CASES)
def test_auto_in_chunks_decides_as_one_call(test, options):
    whole = _auto(test, **options)
    chunked = _auto(test, chunk_pairs=13, **options)
    screen = adaptive.screen_cycles(whole.attrs["max_permutations"])
    assert list(chunked.columns) == list(whole.columns) and chunked.attrs.keys() == whole.attrs.keys()
    assert chunked.attrs["permutations"] == "auto" and chunked.attrs["row_cycles"] == chunked.cycles.sum()
    assert chunked.attrs["rounds"][-1][1] == 0 and (chunked.cycles >= screen).any()  # survivors
    assert _decided(chunked) == _decided(whole) and _decided(whole)
    # Rows the first pass stopped (by losses) have one call's p-value and cycles, unless one call stopped
    # them as rejected.
    first_pass = ((chunked.cycles < screen) & (whole.q_permutation > whole.attrs["fdr"])).to_numpy()
    assert first_pass.sum() > len(whole) / 2
    for column in ("p_permutation", "cycles"):
        assert np.array_equal(chunked[column][first_pass], whole[column][first_pass])
    # The chunks do not matter: a run in other chunks gives the same table.
    pd.testing.assert_frame_equal(_auto(test, chunk_pairs=50, **options), chunked)


@quiet_constant
@pytest.mark.parametrize("analysis", ["ztest", "score"])
def test_auto_in_chunks_has_the_counts_of_fixed_runs(analysis):
    from corrshift._chunked_runs import Chunking, score_chunks, ztest_chunks

    prep = prepare(CHUNKED_DATA, np.arange(24), np.arange(24, 48))
    dealing = native.Dealing(None, 9)
    auto = adaptive.Adaptive(0.05, 3000)
    options = dict(method="pearson", alternative="two-sided", permutations=0, dealing=dealing, threads=2,
                   progress=False, chunking=Chunking(11, None, None, None, None), auto=auto)
    if analysis == "ztest":
        _, result = ztest_chunks(prep, None, **options)
        call = lambda prep, c, dealing: native.ztest(prep.matrix, prep.group1, prep.group2, "pearson",
                                                      "two-sided", c, 2, dealing=dealing)
    else:
        _, result = score_chunks(prep, None, aggregate="mean", **options)
        call = lambda prep, c, dealing: native.score(prep.matrix, prep.group1, prep.group2, "pearson", "mean",
                                                      "two-sided", c, 2, exclude=prep.undefined, dealing=dealing)
    columns = result.columns
    assert np.array_equal(columns["row"], np.arange(len(columns["row"])))
    tested = ~np.isnan(columns["p_permutation"])
    assert (columns["cycles"][tested] > auto.screen).any()
    fixed = {c: (lambda got: (got["extreme"][tested], got["valid"][tested]))(call(prep, int(c), dealing))
             for c in np.unique(columns["cycles"][tested])}
    _assert_prefix_counts({k: columns[k][tested] for k in ("cycles", "extreme", "valid")}, fixed)


@quiet_constant
@pytest.mark.parametrize("test, options", [CHUNK_CASES[0], CHUNK_CASES[3]])
def test_auto_in_chunks_keeps_the_top_rows_those_under_max_p_or_writes_a_folder(tmp_path, test, options):
    full = _auto(test, chunk_pairs=17, **options)
    no_q_normal = full.drop(columns=["q_normal"], errors="ignore")
    best = _auto(test, chunk_pairs=9, top=7, **options)
    pd.testing.assert_frame_equal(best, ranked(no_q_normal).head(7).reset_index(drop=True))
    assert best.attrs["top"] == 7 and best.attrs["rounds"] == full.attrs["rounds"]
    for cut in (full.p_permutation.quantile(0.2), 0.001):  # 0.001: some of the survivors
        kept = _auto(test, chunk_pairs=9, max_p=cut, **options)
        pd.testing.assert_frame_equal(kept, no_q_normal[no_q_normal.p_permutation <= cut].reset_index(drop=True))

    assert _auto(test, chunk_pairs=9, out=tmp_path / "rows", **options) is None
    parts = sorted((tmp_path / "rows").glob("part-*.parquet"))
    written = pd.concat([pd.read_parquet(part) for part in parts], ignore_index=True)
    recorded = pd.read_parquet(tmp_path / "rows").attrs
    assert recorded["row_cycles"] == full.attrs["row_cycles"] and recorded["rounds"] == full.attrs["rounds"]
    expected = full.drop(columns=[c for c in full.columns if c.startswith("q_")])
    # The survivors' rows come last, in a part of their own; each part keeps the rows' order.
    screen = adaptive.screen_cycles(full.attrs["max_permutations"])
    last = len(pd.read_parquet(parts[-1]))
    assert (written.cycles[-last:] >= screen).all() and (written.cycles[:-last] <= screen).all()
    names = list(expected.select_dtypes("category").columns)
    where = pd.Series(np.arange(len(expected)), index=pd.MultiIndex.from_frame(expected[names].astype(str)))
    at = where[pd.MultiIndex.from_frame(written[names].astype(str))].to_numpy()
    assert sorted(at) == list(range(len(expected)))
    assert np.all(np.diff(at[:-last]) > 0) and np.all(np.diff(at[-last:]) > 0)
    pd.testing.assert_frame_equal(written, expected.iloc[at].reset_index(drop=True)
                                  .astype({c: written[c].dtype for c in names}))


def test_modules_joined_by_scattered_pairs_between_them_are_found():
    # Three modules of 30 features, 60 scattered pairs between their features and 150 to 300 others.
    rng = np.random.default_rng(1)
    i, j = np.triu_indices(30, 1)
    first = np.concatenate([i, i + 30, i + 60, rng.integers(0, 30, 60), rng.integers(0, 90, 150)])
    second = np.concatenate([j, j + 30, j + 60, rng.integers(30, 90, 60), rng.integers(90, 390, 150)])
    groups = adaptive.pair_groups(first, second)
    assert sorted(len(g) for g in groups) == [210, 435, 435, 435]


def _outcome_runner(outcomes, watched):
    """A round runner over rows given by their outcomes cycle by cycle (1: a loss, 0: a win, -1: undefined,
    neither), watching as the engine does; ``watched`` gets each round's watched rows."""
    def run(rows, start, cycles, losses):
        part = outcomes[rows, start:start + cycles]
        lost, won = np.cumsum(part == 1, axis=1), np.cumsum(part == 0, axis=1)
        reached = (lost >= losses[:, None]) & (losses[:, None] > 0)
        wins = np.where(reached.any(axis=1), won[np.arange(len(rows)), reached.argmax(axis=1)], -1)
        watched.append(rows[losses > 0])
        return lost[:, -1], (part >= 0).sum(axis=1), wins

    return run


def _stopped_by_losses(outcomes, cap, level):
    """Each row's p-value when rows stop by their losses only (and the cap), cycle by cycle: the value before
    its h-th loss where the value at the end of that round is at most ``level``, else the one at the round's
    start (1 in the first round)."""
    ends = list(round_ends(cap))
    p = []
    for row in outcomes:
        lost, won = np.cumsum(row == 1), np.cumsum(row == 0)
        if lost[cap - 1] < LOSSES:
            p.append(min(LOSSES / (won[cap - 1] + LOSSES), (lost[cap - 1] + 1) / (won[cap - 1] + lost[cap - 1] + 1)))
            continue
        tenth = int(np.argmax(lost >= LOSSES))  # its index: the cycle tenth + 1
        end = next(e for e in ends if e > tenth)
        start = max([e for e in ends if e < end], default=0)
        if LOSSES / (won[end - 1] + LOSSES) <= level:
            p.append(LOSSES / (won[tenth] + LOSSES))
        else:
            p.append(LOSSES / (won[start - 1] + LOSSES) if start else 1.0)
    return np.array(p)


def test_a_row_takes_its_value_at_its_tenth_loss_where_that_could_decide():
    # 400 rows with loss chances from 0 to 8%, 5% of the cycles undefined; rows stop by their losses only.
    cap, level = 3000, 0.05
    rng = np.random.default_rng(2)
    chance = rng.uniform(0, 0.08, 400)
    outcomes = np.where(rng.random((400, cap)) < 0.05, -1, (rng.random((400, cap)) < chance[:, None]).astype(int))
    watched = []
    first = ((outcomes[:, :LOSSES] == 1).sum(1), (outcomes[:, :LOSSES] >= 0).sum(1))
    state = adaptive.run_adaptive(_outcome_runner(outcomes, watched), first, np.ones(400, bool), level, cap,
                                  screen=cap)
    expected = _stopped_by_losses(outcomes, cap, level)
    assert np.array_equal(state.p, expected)
    # Rows of every kind: stopped at or below the level, above it, and at the cap.
    stopped = state.extreme >= LOSSES
    assert min((stopped & (state.p <= level)).sum(), (stopped & (state.p > level)).sum(), (~stopped).sum()) >= 10
    # Without the watched wins, rows freezing within a round keep the round start's larger value.
    blind = adaptive.run_adaptive(lambda *a: _outcome_runner(outcomes, [])(*a)[:2] + (np.full(len(a[0]), -1),),
                                  first, np.ones(400, bool), level, cap, screen=cap)
    frozen = blind.p != state.p
    assert frozen.sum() >= 10 and np.all(blind.p[frozen] > state.p[frozen])
    # Rows are watched only where their value could reach the level: none while fewer than h / level cycles ran.
    ends = list(round_ends(cap))
    assert all(len(w) == 0 for w, end in zip(watched, ends[1:]) if end < LOSSES / level)
    assert all(len(w) > 0 for w, end in zip(watched, ends[1:]) if end > 2 * LOSSES / level)


# The features of the dense block of _pair_design, and its pairs (the first ones).
BLOCK_FEATURES = 30
BLOCK_PAIRS = BLOCK_FEATURES * (BLOCK_FEATURES - 1) // 2


def _pair_design():
    """A matrix of 48 features and pairs that a round runs as a dense block (all pairs of features 3 .. 32) and
    listed pairs (the others)."""
    x = _changed_data(k=48, changed=1, seed=5)
    i, j = np.triu_indices(BLOCK_FEATURES, 1)
    rng = np.random.default_rng(3)
    first = np.r_[i + 3, rng.integers(33, 40, 30), 0, 2].astype(np.int32)
    second = np.r_[j + 3, rng.integers(40, 48, 30), 1, 33].astype(np.int32)
    return x, first, second


def _runner_case(kind):
    """A round runner of ``kind`` over a small design and its fixed native call over ``c`` cycles (the seed's
    cycles ``start + 1`` onwards): (run, fixed, rows)."""
    x, first, second = _pair_design()
    strata = np.tile([0, 1, 2], 16).astype(np.int32)
    if kind in ("z-test", "across groups"):
        two = kind == "z-test"
        prep = prepare(x, np.arange(24), np.arange(24, 48)) if two else None
        matrix = prep.matrix if two else np.ascontiguousarray(x, dtype=np.float32)
        dealing = native.Dealing(strata if two else None, 6)
        groups = [np.arange(g, 48, 3, dtype=np.int32) for g in range(3)]
        pairs_of = lambda rows: (first[rows], second[rows])  # noqa: E731
        if two:
            run = runs.pair_runner(matrix, prep.group1, prep.group2, pairs_of, "pearson", "two-sided", 2, dealing)
            fixed = lambda c, d: native.ztest(matrix, prep.group1, prep.group2, "pearson", "two-sided", c, 2,  # noqa
                                              pairs=(first, second), dealing=d)
        else:
            run = runs.groups_runner(matrix, groups, pairs_of, "spearman", 2, dealing)
            fixed = lambda c, d: native.ztest_groups(matrix, groups, "spearman", c, 2, pairs=(first, second),  # noqa
                                                     dealing=d)
        return run, fixed, dealing, len(first)
    units_first, units_second, starts = first[BLOCK_PAIRS:], second[BLOCK_PAIRS:], np.arange(0, 32, 2, dtype=np.int32)
    units_of = runs._listed_units(units_first, units_second, starts)
    prep = prepare(x, np.arange(24), np.arange(24, 48))
    dealing = native.Dealing(strata, 6)
    if kind == "scores of units":
        run = runs.unit_runner(prep.matrix, prep.group1, prep.group2, units_of, "pearson", "median", "two-sided", 2,
                               dealing)
        fixed = lambda c, d: native.score_units(prep.matrix, prep.group1, prep.group2, "pearson", "median",  # noqa
                                                "two-sided", c, 2, (units_first, units_second), starts, dealing=d)
    else:
        groups = [np.arange(g, 48, 3, dtype=np.int32) for g in range(3)]
        matrix = np.ascontiguousarray(x, dtype=np.float32)
        dealing = native.Dealing(None, 6)
        run = runs.groups_unit_runner(matrix, groups, units_of, "pearson", "mean", 2, dealing)

        def fixed(c, d):
            found = native.ztest_groups(matrix, groups, "pearson", c, 2, pairs=(units_first, units_second), dealing=d,
                                        aggregate="mean", starts=starts)
            return {"extreme": found["score_extreme"], "valid": found["score_valid"]}
    return run, fixed, dealing, len(starts)


@pytest.mark.parametrize("kind", ["z-test", "across groups", "scores of units", "scores across groups"])
def test_a_round_returns_the_wins_of_fixed_runs_up_to_each_watched_loss(kind):
    run, fixed, dealing, n = _runner_case(kind)
    start, cycles = 40, 60
    prefixes = [fixed(c, dataclasses.replace(dealing, first_cycle=start)) for c in range(1, cycles + 1)]
    extreme = np.array([p["extreme"] for p in prefixes], dtype=np.int64)
    valid = np.array([p["valid"] for p in prefixes], dtype=np.int64)
    rng = np.random.default_rng(n)
    # The running rows: all pairs of the dense block, and others.
    rows = np.union1d(np.arange(BLOCK_PAIRS) if n > BLOCK_PAIRS else [], rng.choice(n, size=n - n // 4, replace=False))
    rows = rows.astype(np.int64)
    # Some rows not watched (0), some watched past their last loss of the round.
    losses = rng.integers(0, 5, len(rows)) * (rng.random(len(rows)) < 0.8)
    losses = np.minimum(losses, extreme[-1, rows] + 1)
    got_e, got_v, wins = run(rows, start, cycles, losses)
    assert np.array_equal(got_e, extreme[-1, rows]) and np.array_equal(got_v, valid[-1, rows])
    reached = (extreme[:, rows] >= losses) & (losses > 0)
    at = reached.argmax(axis=0)
    expected = np.where(reached.any(axis=0), (valid - extreme)[at, rows], -1)
    assert np.array_equal(wins, expected)
    assert (expected == -1).sum() >= 2 and (expected > 0).sum() >= 2
    if kind in ("z-test", "across groups"):  # both kinds of call, each with rows that reach their losses
        first, second = _pair_design()[1:]
        dense, rest = adaptive.pair_plan(first[rows], second[rows])
        assert [len(d) for d in dense] == [BLOCK_PAIRS]
        assert (expected[dense[0]] >= 0).any() and (expected[rest] >= 0).any()
