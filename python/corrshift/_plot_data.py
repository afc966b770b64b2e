"""The numbers the plots draw, computed where the analyses are: each group's
correlation of one pair, its class of change, the fit lines, the class edges
and where significance begins on a volcano plot.

:mod:`corrshift.plot` only draws; everything it shows that takes the engine or
a statistic comes from here.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import _native as native
from ._prepare import prepare
from ._between import other_values
from ._classes import STRONGER_IN_GROUP1, STRONGER_IN_GROUP2, change_classes, group_classes, significant_r, stronger_in
from ._groups import labelled_positions
from ._kgroups import many_groups, prepare_groups


@dataclass(frozen=True)
class PairGroups:
    """One pair of features in each group: the samples' values and the group's correlation."""

    #: The two features' names (a, b).
    features: tuple
    #: The raw values (not the standardised copy the engine takes), 2 x samples as float64, the groups'
    #: samples one group after the other.
    values: np.ndarray
    #: Each group's name, in the groups' order.
    labels: tuple
    #: Each group's number of samples.
    sizes: tuple[int, ...]
    #: Each group's correlation, as :func:`corrshift.ztest` reports it for the pair (NaN where undefined).
    r: np.ndarray
    #: The pair's class of change (the ``class`` column of :func:`corrshift.ztest`).
    change: str

    def groups(self):
        """(name, columns of :attr:`values`, r) of each group, in order."""
        start = 0
        for label, size, r in zip(self.labels, self.sizes, self.r):
            yield label, slice(start, start + size), r
            start += size


def pair_groups(data, a, b, group1=None, group2=None, *, groupby=None, groups=None, layer=None,
                method="pearson", class_alpha=0.05, other=None, other_layer=None) -> PairGroups:
    """Each group's values and correlation of the features ``a`` and ``b``, with the same data handling and
    native arithmetic as :func:`corrshift.ztest` (the test across groups for three ``groups`` or more)."""
    if many_groups(groups):
        return _pair_across_groups(data, a, b, groupby, groups, layer, method, class_alpha)
    if other is None:
        prep = prepare(data, group1, group2, groupby=groupby, groups=groups, layer=layer, method=method,
                       features=[a, b])
        _check_two_features(prep.features)
    else:
        prep = prepare(data, group1, group2, groupby=groupby, groups=groups, layer=layer, method=method,
                       between=([a], [b]), other=other, other_layer=other_layer)
    found = native.ztest(prep.matrix, prep.group1, prep.group2, method, "two-sided", 0, 1, between=1)
    r1, r2 = found["r1"], found["r2"]
    columns = np.concatenate([prep.groups.first, prep.groups.second])
    if other is None:
        values = np.asarray(prep.table.read(columns, prep.rows), dtype=np.float64)
    else:
        row_b = prep.rows[1:] - len(prep.table.features)
        values = np.vstack([prep.table.read(columns, prep.rows[:1]),
                            other_values(other, other_layer, prep.table, columns, row_b).values]).astype(np.float64)
    sizes = (len(prep.group1), len(prep.group2))
    return PairGroups(features=tuple(prep.features[:2]), values=values, labels=tuple(prep.groups.names[:2]),
                      sizes=sizes, r=np.array([r1[0], r2[0]]),
                      change=change_classes(r1, r2, *sizes, class_alpha)[0])


def _pair_across_groups(data, a, b, groupby, groups, layer, method, class_alpha) -> PairGroups:
    """:func:`pair_groups` of three groups or more, each group's r as the test across groups computes it."""
    prep = prepare_groups(data, groupby, groups, layer=layer, method=method, features=[a, b],
                          class_alpha=class_alpha)
    _check_two_features(prep.features)
    found = native.ztest_groups(prep.matrix, prep.groups, method, 0, 1, pairs=([0], [1]))
    corr = np.array([found[f"r{g}"][0] for g in range(len(prep.groups))])
    members = labelled_positions(prep.table, groupby, tuple(groups))
    values = np.asarray(prep.table.read(np.concatenate(members), prep.rows), dtype=np.float64)
    return PairGroups(features=tuple(prep.features[:2]), values=values, labels=tuple(prep.labels),
                      sizes=tuple(len(cols) for cols in members), r=corr,
                      change=group_classes(corr[:, None], prep.sizes, class_alpha)[0])


def _check_two_features(features) -> None:
    if features[0] == features[1]:
        raise ValueError(f"a and b are the same feature: {features[0]!r}")


def fit_line(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The ends of the least-squares line of y on x, kept within the data's range of x and of y."""
    slope, intercept = np.polyfit(x, y, 1)
    lo, hi = x.min(), x.max()
    if slope != 0:
        # Where the line leaves the data's band of y.
        ends = np.sort((np.array([y.min(), y.max()]) - intercept) / slope)
        lo, hi = max(lo, ends[0]), min(hi, ends[1])
    xs = np.array([lo, hi])
    return xs, np.clip(slope * xs + intercept, y.min(), y.max())


def class_edges(attrs: dict) -> tuple[float, float, float] | None:
    """(|r| of group 1, |r| of group 2, class_alpha): where a group's correlation starts to count as "+" or
    "−" in the class of change, from a z-test table's ``attrs``; None when they lack the group sizes."""
    if not all(k in attrs for k in ("n1", "n2")):
        return None
    class_alpha = attrs.get("class_alpha", 0.05)
    return significant_r(int(attrs["n1"]), class_alpha), significant_r(int(attrs["n2"]), class_alpha), class_alpha


def significance_threshold(values: np.ndarray, significant: np.ndarray, p: str, q: str, alpha: float):
    """Where significance begins on the vertical axis of a volcano plot, or None.

    On the q-value's own axis, at ``alpha``. On its p-value's axis, at the
    largest p-value of a significant pair: Benjamini-Hochberg q-values rise
    with the p-values, so the pairs on and above that line are exactly the
    significant ones. Other pairings of axis and q-value have no such line.
    """
    if p == q:
        return alpha
    if p.split("_")[1] == q.split("_")[1] and significant.any():
        return float(np.nanmax(values[significant]))
    return None


def signed_strength_change(rows: pd.DataFrame) -> np.ndarray:
    """|z_diff|, positive where the correlation is stronger in group 1, negative where stronger in group 2
    (0 where equally strong)."""
    stronger = stronger_in(rows["r1"], rows["r2"])
    sign = np.select([stronger == STRONGER_IN_GROUP1, stronger == STRONGER_IN_GROUP2], [1.0, -1.0], 0.0)
    return sign * np.abs(rows["z_diff"].to_numpy(dtype=float))
