"""Permutation counts that adapt to each row's decision (``permutations="auto"``).

Each tested row (pair, feature or set) draws permutation cycles until the
Benjamini-Hochberg decision at level ``fdr`` about it is settled, or until
``max_permutations``. Its p-value is the anytime-valid Besag-Clifford
p-value (Besag & Clifford 1991; Fischer & Ramdas 2024; Fischer, Barry &
Ramdas 2024): with W permuted statistics less extreme than the observed one
("wins") and L < h at least as extreme ("losses") so far,

    p = h / (W + h),

which only falls while the row runs. Once the row has h losses it stops,
with the value it had before its h-th loss: counts come a round at a
time, so where that value could be at most ``fdr`` the round's engine
calls watch the row and return its wins at its h-th loss
(:func:`watched_losses`), and elsewhere the row keeps its value of the
round's start (a value of the process too, so valid as well). Under
the null hypothesis the permuted and observed statistics are
exchangeable, so P(p <= a at any time)
= P(h/a - h wins come before h losses) <= a: the p-value is valid whenever
the row stops, however that is decided. A row that reaches
``max_permutations`` = B with L < h losses takes the smaller of that and
the fixed-count value (L + 1) / (B + 1), which keeps the guarantee (the
event is contained in the first one, or has probability (L + 1)/(B + 1)).

Between rounds of cycles, Benjamini-Hochberg runs over every tested row's
current p-value; a running row whose p-value is already at most the
current threshold fdr R / N stops: p-values only fall, so R only grows and
that row is rejected at the end too. What remains running are the rows
whose decision is still open. The final decisions are Benjamini-Hochberg's
on the final p-values (``q_permutation <= fdr``).

The cycles are the engine's numbered dealings: a round starts at the cycle
where the last one ended (``first_cycle``), so a row that ran c cycles
holds exactly the counts of a fixed run of c permutations.

In chunks the rows run in two passes (:mod:`corrshift._adaptive_chunks`).
A chunk cannot see the other chunks' p-values, so its first pass
(:func:`run_adaptive` with ``screen``) stops rows by their losses only, up
to :func:`screen_cycles`; the rows still running there ("survivors", about
h / ``SCREEN`` of those under the null hypothesis) go on together in a
second pass (:func:`resume_adaptive`) under the rejection rule over all
tested rows. A stop by losses depends on the row's own cycles only, so
every p-value stays valid, and the rounds end at the same cycles as in one
call.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable

import numpy as np

from ._options import MAX_PERMUTATIONS

#: h, the losses after which a row stops: larger h gives p-values closer to
#: the fixed-count ones at the cost of more cycles for every row under the
#: null hypothesis (about h ln(max_permutations) each).
LOSSES = 10

#: Rounds end at cycle LOSSES, then grow by this factor (at least LOSSES
#: cycles a round): a row stops at most a quarter of its cycles after its
#: decision was settled, and a run of 4e7 cycles takes some 70 rounds.
GROWTH = 1.25

#: The fewest cycles of a chunk's first pass (:func:`screen_cycles`): a row under the null hypothesis
#: stops after h (1 + ln(SCREEN / h)) of them on average, and about h / SCREEN of those rows still run there.
SCREEN = 1000

#: The most cycles "auto" runs for any row: a row that still runs there has
#: cost 1e9 dealings of its samples (tens of minutes even for one row), and
#: 1e9 cycles let a lone row reach q <= 0.05 among 5e7 rows.
MOST_PERMUTATIONS = 10 ** 9

#: What a cycle costs the engine, in nanoseconds, for the choice between the
#: dense block of a group of features and their listed pairs (one thread,
#: measured with corrshift._native on a 2-core Xeon; only their ratios
#: matter): a pair of a dense block (tiles vectorised across pairs), a
#: listed pair (a vector's lanes of scattered pairs at a time, from the rows
#: copied row-major), and a call's fixed part (dealing, the features' rows,
#: the report). bench/listed_pairs.py puts listed / dense at 5.9-6.7 on an
#: AVX-512 Xeon and 4.1-4.3 on an AVX2-only EPYC; at genome scale 6.5 ran
#: "auto" faster than 4.2 on the Xeon and about as fast on the EPYC.
DENSE_PAIR_NS = 10.0
LISTED_PAIR_NS = 65.0
CALL_NS = 15_000.0

#: Pairs whose two features are both paired with at least this many other
#: features (pairs in as many triangles) form the modules that
#: :func:`pair_groups` looks for within a group too sparse for a dense block.
CORE_DEGREE = 8

#: The search for modules is left out when it would take more products than
#: this (about a tenth of a second): in the first rounds, where most pairs
#: still run and their modules do not stand out.
MOST_TRIANGLE_WORK = 20_000_000

#: In chunks, a dense block holds at most this many times the pairs of the chunk's rows (or of the
#: survivors), so that a chunk's memory stays within this factor of a fixed count's; a block of up to
#: LISTED_PAIR_NS / DENSE_PAIR_NS = 6.5 times the pairs it needs would pay.
CHUNK_DENSE = 4

#: Below this many nanoseconds of work a cycle, a call runs on one thread:
#: waking the workers for every phase would cost more than it saves.
ONE_THREAD_NS = 200_000.0

#: ``run(rows, first_cycle, cycles, losses)``: the (extreme, valid) counts of
#: the given rows over cycles ``first_cycle + 1 .. first_cycle + cycles``,
#: and their wins: for rows with ``losses`` > 0 the wins (valid minus
#: extreme cycles of these) at the cycle where their extreme count reached
#: ``losses``, -1 where it did not (or for a runner that watches no rows).
RoundRunner = Callable[[np.ndarray, int, int, np.ndarray], tuple[np.ndarray, np.ndarray, np.ndarray]]


def default_max_permutations(rows: int, fdr: float) -> int:
    """What Benjamini-Hochberg needs for a lone row among ``rows`` at ``fdr``: ceil(rows / fdr) - 1, at most
    :data:`MOST_PERMUTATIONS` (and at least one round)."""
    return int(min(max(math.ceil(rows / fdr) - 1, LOSSES), MOST_PERMUTATIONS))


def round_ends(cap: int):
    """The cycles after which rounds end: LOSSES, then growing by GROWTH (a round at most
    MAX_PERMUTATIONS cycles, what one engine call counts), the last at ``cap``."""
    end = 0
    while end < cap:
        end = min(cap, end + MAX_PERMUTATIONS, max(end + LOSSES, math.ceil(end * GROWTH)))
        yield end


def screen_cycles(cap: int) -> int:
    """The cycles of a chunk's first pass: the first round end at or past :data:`SCREEN` (``cap`` if
    smaller), so that the second pass goes on with the rounds of one call."""
    return next(end for end in round_ends(cap) if end >= min(cap, SCREEN))


def screen_cost(cap: int) -> float:
    """About how many cycles a row costs in a chunk's first pass: h (1 + ln(c1 / h)), the mean for a row under
    the null hypothesis, which stops at its h-th loss (for chunk sizes)."""
    return LOSSES * (1.0 + math.log(screen_cycles(cap) / LOSSES))


@dataclasses.dataclass(frozen=True)
class Adaptive:
    """The options of an "auto" run in chunks: the level ``fdr`` and ``cap`` = max_permutations."""

    fdr: float
    cap: int

    @property
    def screen(self) -> int:
        return screen_cycles(self.cap)


def bc_value(wins) -> np.ndarray:
    """h / (W + h): the Besag-Clifford process after W wins with fewer than h losses."""
    return LOSSES / (np.asarray(wins, dtype=np.float64) + LOSSES)


def anytime_pvalues(extreme: np.ndarray, valid: np.ndarray) -> np.ndarray:
    """h / (W + h) for W = valid - extreme wins (rows with fewer than h losses)."""
    return bc_value(valid - extreme)


def bh_threshold(p: np.ndarray, fdr: float, tested: int, outside=()) -> float:
    """The Benjamini-Hochberg threshold fdr R / N over ``tested`` = N rows' p-values (0 when R = 0): those of
    ``p`` and the ``outside`` ones (rows not in ``p``, such as the rows a chunk's first pass stopped).

    Only p-values at most ``fdr`` can be rejected, so only they are sorted.
    """
    small = np.sort(np.concatenate([p[p <= fdr], outside]))
    if not len(small):
        return 0.0
    levels = fdr * np.arange(1, len(small) + 1) / tested
    below = np.flatnonzero(small <= levels)
    return float(levels[below[-1]]) if len(below) else 0.0


@dataclasses.dataclass
class AdaptiveRun:
    """The state of an adaptive run over N rows."""

    extreme: np.ndarray  # int64 counts so far
    valid: np.ndarray
    p: np.ndarray  # float64: the anytime-valid p-value; NaN for untested rows
    cycles: np.ndarray  # int64: cycles each row ran
    running: np.ndarray  # bool
    #: After each round: [cycles so far, rows still running] (the cost curve).
    rounds: list = dataclasses.field(default_factory=list)
    # Kept from round to round, so that a round late in a run over millions of rows costs in proportion to
    # the rows still running: those rows (ascending; None: not known), and the p-values at most ``_fdr`` of
    # the rows no longer running (which never change again).
    _live: np.ndarray | None = dataclasses.field(default=None, repr=False)
    _stopped_small: np.ndarray | None = dataclasses.field(default=None, repr=False)
    _fdr: float | None = dataclasses.field(default=None, repr=False)

    @classmethod
    def start(cls, tested: np.ndarray) -> AdaptiveRun:
        n = len(tested)
        p = np.where(tested, 1.0, np.nan)
        return cls(np.zeros(n, np.int64), np.zeros(n, np.int64), p, np.zeros(n, np.int64), tested.copy())

    def running_rows(self) -> np.ndarray:
        """The rows still running, ascending."""
        if self._live is None:
            self._live = np.flatnonzero(self.running)
        return self._live

    def settle(self, rows: np.ndarray, extreme, valid, end: int, cap: int, fdr: float | None, tested: int,
               outside=(), stopped: np.ndarray | None = None) -> None:
        """Add the counts of ``rows`` (running until cycle ``end``) and stop the rows whose decision is settled.

        ``fdr`` None stops rows by their losses (and the cap) only, as a
        chunk's first pass does; ``outside``: the p-values of tested rows
        outside this run (only those at most ``fdr`` count), for the threshold.
        ``stopped``: for rows whose h-th loss came in this round, the value
        of the process when it froze where it is known (:func:`watched_losses`),
        NaN where not (the row keeps its value of the round's start).
        """
        every = rows is self._live  # rows are all the running rows (as the rounds pass them)
        e = self.extreme[rows] + extreme
        v = self.valid[rows] + valid
        self.extreme[rows], self.valid[rows], self.cycles[rows] = e, v, end
        lost = e >= LOSSES
        going = ~lost
        p = anytime_pvalues(e[going], v[going])
        if end >= cap:
            p = np.minimum(p, (e[going] + 1.0) / (v[going] + 1.0))
        # Rows with h losses keep the value they had before this round, or take the one they froze at.
        values = self.p[rows]
        values[going] = p
        if stopped is not None:
            known = lost & ~np.isnan(stopped)
            values[known] = stopped[known]
        self.p[rows] = values
        stop = lost if end < cap else np.ones(len(rows), bool)
        if fdr is not None and end < cap:
            # NaN (untested rows) is never at most fdr: bh_threshold leaves it out.
            if every and self._fdr == fdr:
                threshold = bh_threshold(values, fdr, tested, np.concatenate([self._stopped_small, outside]))
            else:
                threshold = bh_threshold(self.p, fdr, tested, outside)
            stop = stop | (going & (values <= threshold))
        self.running[rows[stop]] = False
        self._live = rows[~stop] if every else np.flatnonzero(self.running)
        if fdr is None:
            self._fdr = None  # rows stopped here are missing from the kept values
            return
        if every and self._fdr == fdr:
            ended = values[stop]
            self._stopped_small = np.concatenate([self._stopped_small, ended[ended <= fdr]])
        else:
            self._stopped_small, self._fdr = self.p[~self.running & (self.p <= fdr)], fdr


def run_adaptive(run: RoundRunner, first: tuple[np.ndarray, np.ndarray], tested: np.ndarray, fdr: float,
                 cap: int, report: Callable[[int, int, int], None] | None = None, *,
                 screen: int | None = None) -> AdaptiveRun:
    """Runs rounds of cycles over the running rows until none runs.

    ``first`` holds every row's counts over the first round (cycles 1 ..
    LOSSES, run with the observed statistics); ``tested`` marks the rows
    that get p-values (their observed statistic defined); ``report(cycles,
    running, tested)`` is told after each round (rows still running of the
    tested rows).

    ``screen`` (a round end, :func:`screen_cycles`) makes it a chunk's first
    pass: rows stop by their losses (or ``cap``) only, and the rounds end at
    cycle ``screen``, the rows still running there left running (for
    :func:`resume_adaptive`).
    """
    state = AdaptiveRun.start(tested)
    n_tested = int(tested.sum())
    rule = fdr if screen is None else None
    ends = round_ends(cap)
    start = next(ends)
    rows = np.flatnonzero(tested)
    state.settle(rows, first[0][rows], first[1][rows], start, cap, rule, n_tested)
    _told(state, start, n_tested, report)
    _rounds(run, state, start, ends, cap, rule, n_tested, report, until=screen, level=fdr)
    _no_cycle_no_pvalue(state, tested)
    return state


def resume_adaptive(run: RoundRunner, state: AdaptiveRun, start: int, fdr: float, cap: int, tested: int,
                    outside=(), report: Callable[[int, int, int], None] | None = None) -> AdaptiveRun:
    """The second pass of a run in chunks: the rows of ``state`` (the chunks' survivors, all running after
    cycle ``start``) go on with the rounds of one call, under the rejection rule over ``tested`` = N rows:
    their own p-values and the ``outside`` ones (the rows the first passes stopped; only those at most
    ``fdr`` count).

    The rule runs first at cycle ``start``, where one call would have run
    it; ``state.rounds`` starts with the rows still running after it.
    """
    rows = state.running_rows()
    none = np.zeros(len(rows), np.int64)
    state.settle(rows, none, none, start, cap, fdr, tested, outside)
    _told(state, start, tested, report)
    _rounds(run, state, start, (end for end in round_ends(cap) if end > start), cap, fdr, tested, report,
            outside)
    _no_cycle_no_pvalue(state, np.ones(len(state.p), bool))
    return state


def _rounds(run: RoundRunner, state: AdaptiveRun, start: int, ends, cap: int, fdr: float | None, tested: int,
            report, outside=(), until: int | None = None, level: float | None = None) -> None:
    """The rounds after cycle ``start`` up to the given ``ends`` (and ``until``), while rows run.

    Rows whose h-th loss comes within a round and whose value could be at
    most ``level`` (``fdr`` unless given) get the value they froze at
    (:func:`watched_losses`): there it can decide a rejection.
    """
    level = fdr if level is None else level
    for end in ends:
        rows = state.running_rows()
        if not len(rows) or (until is not None and start >= until):
            break
        extreme, valid, wins = run(rows, start, end - start, watched_losses(state, rows, end - start, level))
        stopped = _stopped_values(state, rows, extreme, valid, wins, level)
        state.settle(rows, extreme, valid, end, cap, fdr, tested, outside, stopped)
        _told(state, end, tested, report)
        start = end


def watched_losses(state: AdaptiveRun, rows: np.ndarray, cycles: int, level: float) -> np.ndarray:
    """The losses within the next round (of ``cycles`` cycles) at which each of ``rows`` would have its h-th:
    h minus its losses so far, where its value there could be at most ``level``; 0 elsewhere (not watched).

    A row that has its h-th loss in the round has at most ``cycles`` minus
    the losses it needs wins there, so its value at that loss and at the
    round's end is at least h / (W + h) for W its wins so far plus those:
    every row whose value at the round's end decides whether it takes the
    value it froze at (:func:`_stopped_values`) is watched.
    """
    e, v = state.extreme[rows], state.valid[rows]
    needed = LOSSES - e
    return np.where(bc_value(v - e + cycles - needed) <= level, needed, 0)


def _stopped_values(state: AdaptiveRun, rows, extreme, valid, wins, level: float) -> np.ndarray:
    """For ``rows`` (with these counts and watched wins over the round), h / (W + h) at their h-th loss where it
    came in this round and could be at most ``level``; NaN elsewhere."""
    before_e, before_v = state.extreme[rows], state.valid[rows]
    e, v = before_e + extreme, before_v + valid
    best = anytime_pvalues(e, v)  # no value it froze at is below this
    known = (before_e < LOSSES) & (e >= LOSSES) & (best <= level) & (wins >= 0)
    stopped = np.full(len(rows), np.nan)
    stopped[known] = bc_value(before_v[known] - before_e[known] + wins[known])
    return stopped


def _no_cycle_no_pvalue(state: AdaptiveRun, tested: np.ndarray) -> None:
    # Rows that never counted a defined cycle have no permutation p-value.
    state.p[tested & (state.valid == 0)] = np.nan


def _told(state: AdaptiveRun, cycles: int, tested: int, report) -> None:
    running = len(state.running_rows())
    state.rounds.append([cycles, running])
    if report is not None:
        report(cycles, running, tested)


def pair_rows(rows: np.ndarray, features: int) -> tuple[np.ndarray, np.ndarray]:
    """The positions (i, j), i < j, of rows of all pairs of ``features`` in condensed order."""
    k = features
    starts = np.arange(k, dtype=np.int64) * (2 * k - np.arange(k, dtype=np.int64) - 1) // 2
    i = np.searchsorted(starts, rows, side="right") - 1
    j = rows - starts[i] + i + 1
    return i, j


def condensed_rows(i: np.ndarray, j: np.ndarray, features: int) -> np.ndarray:
    """The condensed rows of pairs (i, j), i < j, of ``features``."""
    i = i.astype(np.int64)
    return i * (2 * features - i - 1) // 2 + (j - i - 1)


def _marked(first: np.ndarray, second: np.ndarray, size: int) -> np.ndarray:
    """A mask of ``size`` features, true for those the pairs (first, second) use."""
    marked = np.zeros(size, bool)
    marked[first] = marked[second] = True
    return marked


def compact_pairs(first: np.ndarray, second: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The features the pairs use (ascending) and the pairs' positions among them."""
    # By marks over the features up to the largest used: the rounds compact the pairs of every call of
    # every round, where a sort (or hash) of the pairs' features took a tenth of a genome-scale run.
    size = int(max(first.max(), second.max())) + 1 if len(first) else 0
    marked = _marked(first, second, size)
    used = np.flatnonzero(marked)
    position = np.zeros(size, np.int32)
    position[used] = np.arange(len(used), dtype=np.int32)
    return used, position[first], position[second]


def dense_pays(pairs: int, features: int, most: int | None = None) -> bool:
    """Whether ``pairs`` pairs among ``features`` features cost a cycle less as the dense block of all their
    pairs, in a call of their own, than as listed pairs in a shared call; and the block holds at most
    ``most`` pairs (the engine holds each pair's columns, dense or listed, so this bounds the memory)."""
    block = features * (features - 1) / 2
    return dense_cost(features) < LISTED_PAIR_NS * pairs and (most is None or block <= most)


def dense_cost(features: int) -> float:
    """A cycle's cost (ns) of a call over the dense block of ``features`` features."""
    return DENSE_PAIR_NS * features * (features - 1) / 2 + CALL_NS


def listed_cost(pairs: int) -> float:
    """A cycle's cost (ns) of a call over ``pairs`` listed pairs."""
    return LISTED_PAIR_NS * pairs + CALL_NS


def _degrees(a: np.ndarray, b: np.ndarray, features: int) -> np.ndarray:
    """How many pairs (a, b) each of ``features`` nodes is in."""
    return np.bincount(a, minlength=features) + np.bincount(b, minlength=features)


def _one_component(a: np.ndarray, b: np.ndarray, degree: np.ndarray) -> bool:
    """Whether the graph of the pairs (a, b) over ``len(degree)`` nodes is connected, where a quick look shows
    it (False where it does not): every node is paired with at least half of the others (then any two are
    paired or share a partner), or every node lies within two steps of the node with the most partners.
    The running pairs of the first rounds pass one of these in a few passes over the pairs, where a graph
    search would take several times as long. (A pair listed twice counts twice in ``degree``; at worst a
    round then runs one block where two would have cost less, with the same counts.)"""
    features = len(degree)
    if features == 0 or degree.min() == 0:
        return False
    if 2 * int(degree.min()) >= features - 1:
        return True
    hub = int(np.argmax(degree))
    near = np.zeros(features, bool)
    near[hub] = True
    near[b[a == hub]] = near[a[b == hub]] = True
    reached = near.copy()
    reached[b[near[a]]] = reached[a[near[b]]] = True
    return bool(reached.all())


def _components(a: np.ndarray, b: np.ndarray, features: int) -> np.ndarray:
    """The connected component of each of ``features`` nodes in the graph of the pairs (a, b)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    graph = coo_matrix((np.ones(len(a), np.int8), (a, b)), shape=(features, features))
    return connected_components(graph, directed=False)[1]


def _triangle_work(degree: np.ndarray) -> int:
    """The products the search for common neighbours takes: the sum of the squared degrees."""
    return int(np.dot(degree, degree))


#: The popcount of every byte.
_BYTE_BITS = np.array([bin(v).count("1") for v in range(256)], dtype=np.uint8)


def _bits_by_bytes(words: np.ndarray) -> np.ndarray:
    """The set bits of each row of 64-bit ``words``, by a table of bytes."""
    return _BYTE_BITS[words.view(np.uint8)].sum(axis=1, dtype=np.int64)


def _bits_by_words(words: np.ndarray) -> np.ndarray:
    """The set bits of each row of 64-bit ``words``, word by word (numpy 2's popcount)."""
    return np.bitwise_count(words).sum(axis=1, dtype=np.int64)


row_bits = _bits_by_words if hasattr(np, "bitwise_count") else _bits_by_bytes

#: Bytes of the shared neighbour words that :func:`_common_neighbours` holds at once.
NEIGHBOUR_BYTES = 1 << 23


def _common_neighbours(a: np.ndarray, b: np.ndarray, features: int) -> np.ndarray:
    """For each pair (a, b), the features paired with both a and b among the pairs.

    Each feature's neighbours are a bit set (a 64-bit word per 64 features); a
    pair's count is the popcount of its two sets' intersection. A pair
    listed twice sets one bit: one neighbour.
    """
    words = (features + 63) // 64
    ends, others = np.r_[a, b].astype(np.int64), np.r_[b, a].astype(np.int64)
    sets = np.zeros(features * words, np.uint64)
    np.bitwise_or.at(sets, ends * words + others // 64, np.left_shift(np.uint64(1), (others % 64).astype(np.uint64)))
    sets = sets.reshape(features, words)
    counts = np.empty(len(a), np.int64)
    step = max(1, NEIGHBOUR_BYTES // (8 * words))
    for lo in range(0, len(a), step):
        shared = sets[a[lo:lo + step]] & sets[b[lo:lo + step]]
        counts[lo:lo + step] = row_bits(shared)
    return counts


def _dense_groups(a: np.ndarray, b: np.ndarray, members: np.ndarray, features: int, most: int | None,
                  connected: bool = False) -> tuple[list[np.ndarray], list[int]]:
    """The groups of ``members`` (pairs sharing a connected component) whose pairs pay as a dense block, and
    the features each one uses; ``connected``: their graph is known to be one component."""
    a, b = a[members], b[members]
    of_node = np.zeros(features, np.int32) if connected else _components(a, b, features)
    component = of_node[a]
    order = np.argsort(component, kind="stable")
    starts = np.flatnonzero(np.diff(component[order])) + 1
    groups = np.split(members[order], starts)
    # A feature lies in one component: the features of each, counted at once over the features used.
    marked = _marked(a, b, features)
    used = np.bincount(of_node[marked], minlength=len(of_node))[component[order][np.r_[0, starts]]]
    kept = [(g, int(f)) for g, f in zip(groups, used) if dense_pays(len(g), int(f), most)]
    return [g for g, _ in kept], [f for _, f in kept]


def pair_plan(first: np.ndarray, second: np.ndarray, most: int | None = None) -> tuple[list[np.ndarray], np.ndarray]:
    """The pairs (positions into ``first``/``second``) that a round computes as dense blocks, one call each,
    and the rest, listed in one call: (dense groups, rest).

    Dense groups are connected groups of pairs that pay as a dense block on
    their own (:func:`dense_pays`, of at most ``most`` pairs); all other
    pairs go together, listed (the last group). Strong changes tend to come
    in modules (features that change together) joined to one another and
    to the rest by scattered pairs that are still running, so two
    groupings are weighed by their cost a cycle: the connected groups of
    all pairs, and those of the pairs whose two features share at least
    :data:`CORE_DEGREE` running partners (pairs within a module share
    many; a scattered pair between modules, few).
    """
    used, a, b = compact_pairs(first, second)
    everything = np.arange(len(a))
    degree = _degrees(a, b, len(used))
    searched = _triangle_work(degree) <= MOST_TRIANGLE_WORK
    connected = _one_component(a, b, degree)
    if not searched and connected:
        # The first rounds, most pairs still running: one group, whose block pays or not.
        return ([everything], everything[:0]) if dense_pays(len(a), len(used), most) else ([], everything)
    best, cheapest = None, np.inf
    for modules in (False, True):
        if modules and not searched:
            break  # the many running pairs of the first rounds: mostly scattered, and costly to search
        candidates = everything[_common_neighbours(a, b, len(used)) >= CORE_DEGREE] if modules else everything
        dense, widths = (_dense_groups(a, b, candidates, len(used), most, connected and not modules)
                         if len(candidates) else ([], []))
        rest = everything
        if dense:
            blocked = np.zeros(len(a), bool)
            blocked[np.concatenate(dense)] = True
            rest = everything[~blocked]
        cost = sum(dense_cost(f) for f in widths)
        cost += listed_cost(len(rest)) if len(rest) else 0.0
        if cost < cheapest:
            best, cheapest = (dense, rest), cost
    return best


def pair_groups(first: np.ndarray, second: np.ndarray, most: int | None = None) -> list[np.ndarray]:
    """The groups of :func:`pair_plan` in the order a round runs them: the dense blocks, then the listed
    pairs (when there are any)."""
    dense, rest = pair_plan(first, second, most)
    return dense + ([rest] if len(rest) else [])


def call_threads(threads: int, pairs: int, dense_pairs: int) -> int:
    """One thread for a call whose cycle is too little work to share, else ``threads``."""
    work = listed_cost(pairs) + DENSE_PAIR_NS * dense_pairs
    return 1 if work < ONE_THREAD_NS else threads
