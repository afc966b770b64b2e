"""Pairs between two feature sets against all pairs: `python bench/between.py`.

The rectangle of K_A regulators x K_B targets (``corrshift.ztest(...,
between=(A, B))``) is computed by the pair kernel directly, row by row of
the first set. Its whole permutation cycle, on data prepared as corrshift
prepares it (each group's samples in their own order, every feature
standardised within each group, ranks under "spearman"), is set beside a
cycle of all pairs of K features with about as many pairs, both stated as
shares of the machine's multiply+add probe (bench/peak_probe.c, on the same
threads in the same run), each cycle timed as the cost of one more cycle
(what a call does once, such as sorting each row's order for Spearman's
ranks, left out). The rectangle should reach the share of all pairs
within 10%. The phases of a cycle (rows: packing, and ranking under
"spearman"; pairs: the pair kernel) are timed by the phase clock of the
test extension's copy of the same entry: the rectangle has many more rows
per pair (K_A K_B / (K_A + K_B) against (K - 1) / 2), and each row's packing
and ranks are made anew every cycle.
"""

from __future__ import annotations

import argparse
import math
import os

import numpy as np

from corrshift import _native_tests as tests
from corrshift import _native as native
from corrshift._prepare import prepare
from machine import cpu_name, peak_rate
from bench import phases_per_cycle
from user_path import per_cycle

THREADS = 2


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--regulators", type=int, default=200)
    parser.add_argument("--targets", type=int, default=5000)
    parser.add_argument("--samples", type=int, default=250, help="per group")
    parser.add_argument("--cycles", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5, help="alternating measurements of both shapes")
    args = parser.parse_args()
    ka, kb, n = args.regulators, args.targets, args.samples
    rect_pairs = ka * kb
    # All pairs of k features: about as many pairs as the rectangle.
    k = round((1 + math.sqrt(1 + 8 * rect_pairs)) / 2)
    all_pairs = k * (k - 1) // 2
    peak = peak_rate(THREADS)
    print(f"machine: {cpu_name()}, {os.cpu_count()} CPUs; {THREADS} threads; multiply+add peak "
          f"{peak / 1e9:.1f} G lane pairs/s (probe, no FMA)")
    print(f"whole cycle over {args.cycles} cycles, n={n}+{n}: {ka} x {kb} = {rect_pairs:,} pairs between two "
          f"sets against all {all_pairs:,} pairs of {k} features; {args.rounds} rounds, each timing both shapes "
          f"one after the other (a shared machine's speed drifts: the ratio of each round's pair is its own)")
    rng = np.random.default_rng(3)
    values = rng.normal(size=(ka + kb, 2 * n))
    groups = np.arange(n), np.arange(n, 2 * n)
    shapes = (("between", ka + kb, rect_pairs, ka), ("all", k, all_pairs, 0))
    for method in ("pearson", "spearman"):
        preps = {name: prepare(values[:rows], *groups, method=method) for name, rows, _, _ in shapes}
        times = {name: [] for name, _, _, _ in shapes}
        for _ in range(args.rounds):
            for name, rows, pairs, between in shapes:
                prep = preps[name]
                # The cost of one more cycle: a call with cycles also sorts each row's order once under
                # "spearman" (the rectangle has 3.7 times the rows), which is no part of a cycle.
                seconds = per_cycle(
                    lambda m: native.ztest(prep.matrix, prep.group1, prep.group2, method, "two-sided", m, THREADS,
                                           positions=False, between=between or None), args.cycles,
                    repeats=1, first=args.cycles)
                rows_s, pairs_s, _ = phases_per_cycle(
                    lambda m: tests.corrshift_ztest_exhaustive(prep.matrix, prep.group1, prep.group2, method,
                                                               "two-sided", m, THREADS, None, None,
                                                               tests.sound_extras(between=between), False),
                    args.cycles, repeats=1)
                times[name].append((seconds, rows_s, pairs_s))
        for name, rows, pairs, _ in shapes:
            seconds, rows_s, pairs_s = np.median(times[name], axis=0)
            print(f"- {method:<8} {name:<8} {seconds * 1e3:7.1f} ms/cycle = "
                  f"{100 * pairs * 2 * n / seconds / peak:.1f}% of the probe; phases: rows {rows_s * 1e3:.1f} ms "
                  f"({rows_s / rows * 1e9:.0f} ns a row), pairs {pairs_s * 1e3:.1f} ms = "
                  f"{100 * pairs * 2 * n / pairs_s / peak:.1f}% of the probe (medians)")
        # Shares of the probe per pair-cycle: between / all = (all's time / its pairs) / (between's / its pairs).
        scale = rect_pairs / all_pairs
        ratios = np.array([[a[0] / b[0] * scale, a[2] / b[2] * scale]
                           for b, a in zip(times["between"], times["all"])])
        for column, what in ((0, "whole cycle"), (1, "pair kernel")):
            r = ratios[:, column]
            print(f"  {method}: between / all, {what}: median {np.median(r):.3f}, rounds {r.min():.3f}-{r.max():.3f}")


if __name__ == "__main__":
    main()
