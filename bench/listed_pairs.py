"""Scattered listed pairs, the cost of one pair-cycle: `python bench/listed_pairs.py`.

Most of a permutations="auto" run at genome scale goes to listed pairs
that share no stretch of consecutive second rows (the pairs still running
after the first rounds, scattered over the features), which the pair
kernel computes in gathered batches. This times corrshift's own native
call (corrshift._native.ztest with pairs=) on such pairs, on one thread as
corrshift._adaptive's LISTED_PAIR_NS is costed: random distinct pairs of
K features in condensed order, data prepared as corrshift prepares it.
The figure is ns per pair-cycle, (T(cycles) - T(0)) / (cycles x pairs),
beside the machine's multiply+add probe on the same thread (a pair-cycle
is 2n lane pairs of products and sums), and beside a pair-cycle of the
dense block of all pairs of the same features (register tiles): the ratio
that corrshift._adaptive's LISTED_PAIR_NS / DENSE_PAIR_NS stands for. Run
it in two installs one after the other to compare them.
"""

from __future__ import annotations

import argparse
import os

import numpy as np

from corrshift import _native as native
from corrshift._prepare import prepare
from machine import cpu_name, peak_rate
from user_path import per_cycle

THREADS = 1


def random_pairs(rng, k: int, count: int) -> tuple[np.ndarray, np.ndarray]:
    """``count`` distinct pairs (i < j) of k features, in condensed order."""
    a, b = rng.integers(0, k, size=(2, 2 * count))
    codes = np.unique(np.minimum(a, b) * k + np.maximum(a, b))
    i, j = codes // k, codes % k
    keep = i < j
    i, j = i[keep], j[keep]
    chosen = np.sort(rng.choice(len(i), size=count, replace=False))
    return i[chosen].astype(np.int32), j[chosen].astype(np.int32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--features", type=int, default=2000)
    parser.add_argument("--samples", type=int, default=65, help="per group")
    parser.add_argument("--pairs", type=int, default=200_000)
    parser.add_argument("--cycles", type=int, default=50)
    args = parser.parse_args()
    k, n, count = args.features, args.samples, args.pairs
    peak = peak_rate(THREADS)
    print(f"machine: {cpu_name()}, {os.cpu_count()} CPUs; {THREADS} thread; multiply+add peak "
          f"{peak / 1e9:.1f} G lane pairs/s (probe, no FMA)")
    print(f"corrshift._native.ztest with pairs=, K={k}, n={n}+{n}, {count:,} random pairs, "
          f"{args.cycles} cycles")
    rng = np.random.default_rng(5)
    values = rng.normal(size=(k, 2 * n))
    pairs = random_pairs(rng, k, count)
    dense_count = k * (k - 1) // 2
    for method in ("pearson", "spearman"):
        prep = prepare(values, np.arange(n), np.arange(n, 2 * n), method=method)
        ns = {}
        for name, listed, pair_count in (("listed", pairs, count), ("dense", None, dense_count)):
            seconds = per_cycle(
                lambda m: native.ztest(prep.matrix, prep.group1, prep.group2, method, "two-sided", m, THREADS,
                                       pairs=listed, positions=False), args.cycles)
            ns[name] = seconds / pair_count * 1e9
            share = pair_count * 2 * n / seconds / peak
            print(f"- {method:<8} {name:<6} {ns[name]:6.1f} ns per pair-cycle = {100 * share:.2f}% of the probe")
        print(f"  {method}: listed / dense = {ns['listed'] / ns['dense']:.1f}")


if __name__ == "__main__":
    main()
