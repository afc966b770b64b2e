"""The data prepared for the engine: the groups' columns of the analysed features, checked, filtered
(``min_cells``), each group's samples in an order of their own and every feature standardised within each
group, as the C-contiguous float32 matrix and int32 group positions the native calls take."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from ._between import check_data, other_values, sided_rows, stacked_sides
from ._design import canonical_columns
from ._groups import Groups, SampleOptions, resolve_groups, sample_labels
from ._inputs import DataTable, analysed_values, as_table
from ._messages import few, warn
from ._names import positions
from ._options import METHODS, check_choice, check_min_cells
from ._pairs import pair_positions, rectangle_pairs
from ._standardise import observed_counts, standardise_groups

if TYPE_CHECKING:
    from ._between import Other


@dataclasses.dataclass(frozen=True)
class Prepared(SampleOptions):
    """Native inputs for one analysis.

    ``matrix`` holds only the analysed samples, group 1's columns first: the
    native permutations deal from every column they see, so samples of
    neither group must not be there. Its rows are the analysed features
    (``features``, at positions ``rows`` of the data), each standardised
    within each group (:mod:`corrshift._standardise`); ``constant`` and
    ``missing`` mark, per group, the features whose correlations are
    undefined there. ``filtered`` names the features left out by
    ``min_cells``.
    """

    matrix: np.ndarray
    group1: np.ndarray
    group2: np.ndarray
    features: pd.Index
    rows: np.ndarray
    groups: Groups
    constant: tuple[np.ndarray, np.ndarray]
    missing: tuple[np.ndarray, np.ndarray]
    table: DataTable
    @property
    def across(self) -> dict:
        """The native keywords of the rectangle between the two sets (none without them)."""
        if self.sides is None:
            return {}
        return {"between": self.sides.count_a, "same": self.sides.same}

    def rectangle(self) -> tuple[np.ndarray, np.ndarray]:
        """The pairs of the rectangle between the two sets, as listed pairs of ``matrix``."""
        return rectangle_pairs(self.sides.count_a, self.sides.count_b, self.sides.same)

    @property
    def undefined(self) -> np.ndarray:
        """Features whose correlations are undefined in a group (constant there, or with a NaN)."""
        return self.constant[0] | self.constant[1] | self.missing[0] | self.missing[1]

    def pair_positions(self, pairs) -> tuple[np.ndarray, np.ndarray]:
        """Matrix rows (int32) of the given pairs, in order; pairs of left-out features are dropped."""
        return matrix_pair_positions(self, pairs)


def matrix_pair_positions(prep, pairs) -> tuple[np.ndarray, np.ndarray]:
    """Matrix rows (int32) of the given pairs of a prepared analysis (its ``table``, analysed ``rows`` and
    ``min_cells``), in order; pairs of left-out features are dropped."""
    first, second = pair_positions(pairs, prep.table.features)
    where = np.full(len(prep.table.features), -1, dtype=np.int64)
    where[prep.rows] = np.arange(len(prep.rows))
    first, second = where[first], where[second]
    kept = (first >= 0) & (second >= 0)
    if not kept.any():
        raise ValueError(f"min_cells={prep.min_cells!r} leaves out a feature of every given pair")
    return first[kept].astype(np.int32), second[kept].astype(np.int32)


def prepare(data, group1, group2, *, groupby=None, groups=None, layer=None, method="pearson",
            features=None, min_cells=None, strata=None, between=None, other=None, other_layer=None) -> Prepared:
    """Check the data and groups and build the native feature matrix.

    Parameters are those of :func:`corrshift.ztest`; ``features`` (names or positions)
    keeps only those rows, and ``min_cells`` leaves out the features
    observed in too few samples of a group. Each feature is standardised
    within each group (see :mod:`corrshift._standardise`). With ``between``
    or ``other`` the matrix holds the rows of set A, then those of set B
    (:mod:`corrshift._between`), prepared with every feature of ``data``
    and ``other`` as one matrix.
    """
    method = check_choice(method, METHODS, "method")
    min_cells = check_min_cells(min_cells)
    check_data(data)
    table: DataTable = as_table(data, layer)
    if len(table.features) == 0:
        raise ValueError("data has no features (rows)")
    resolved = resolve_groups(table, group1, group2, groupby, groups)
    columns = np.concatenate([resolved.first, resolved.second])
    extra = None if other is None else other_values(other, other_layer, table, columns)
    std, rows, filtered, codes, strata_names, names = grouped_matrix(
        table, (resolved.first, resolved.second), features, min_cells, strata, method, extra)
    n1, total = len(resolved.first), std.matrix.shape[1]
    g1 = np.arange(n1, dtype=np.int32)
    g2 = np.arange(n1, total, dtype=np.int32)
    prep = Prepared(std.matrix, g1, g2, names[rows], rows, resolved, std.constant, std.missing, table,
                    min_cells=min_cells, filtered=filtered, strata=codes, strata_names=strata_names)
    if between is None and other is None:
        return prep
    return _sided(prep, sided_rows(between, extra, names, len(table.features)), names)


def grouped_matrix(table: DataTable, found, features, min_cells, strata, method: str, extra: Other | None = None):
    """The native matrix of the groups ``found`` (each group's sample positions, in order): their columns
    group after group, each group's samples in an order of their own, every feature standardised within
    each group (:func:`corrshift._standardise.standardise_groups`).

    ``features`` (names or positions, or None for all) keeps only those
    rows, and ``min_cells`` leaves out the features observed in too few
    samples of a group. ``extra`` (the values of ``other`` for the same
    columns) adds its features after the data's. Returns the
    :class:`~corrshift._standardise.Standardised` matrix, the rows it holds
    (positions among the features' names), the left-out features' names,
    the stratum code of each of its columns, the strata's names (None and
    () without ``strata``) and the features' names (the data's, then
    ``other``'s).
    """
    sizes = [len(g) for g in found]
    columns = np.concatenate(found)
    rows = (np.arange(len(table.features)) if features is None
            else positions(features, table.features, "features", "feature"))
    values = analysed_values(table, columns, None if features is None else rows)
    names = table.features
    if extra is not None:
        values = np.vstack([values, extra.values])
        names = names.append(extra.features)
        rows = np.arange(len(names))
    filtered = pd.Index([])
    if min_cells is not None:
        _warn_if_not_counts(values, min_cells)
        enough = enough_observed(values, sizes, min_cells)
        if not enough.all():
            filtered = names[rows[~enough]]
            if not enough.any():
                raise ValueError(f"min_cells={min_cells!r} leaves no feature: none is observed (non-zero) in "
                                 f"{min_cells_share(min_cells)} of the samples of each group")
            values, rows = values[enough], rows[enough]
    codes, strata_names = sample_strata(table, columns, strata)
    # Each group's samples in an order of their own: results do not depend
    # on the order the samples were given in.
    bounds = np.concatenate([[0], np.cumsum(sizes)]).astype(int)
    order = np.concatenate([lo + canonical_columns(values[:, lo:hi], None if codes is None else codes[lo:hi])
                            for lo, hi in zip(bounds[:-1], bounds[1:])])
    values = values[:, order]
    codes = None if codes is None else np.ascontiguousarray(codes[order])
    return standardise_groups(values, sizes, method), rows, filtered, codes, strata_names, names


def _sided(prep: Prepared, sets: tuple[np.ndarray, np.ndarray], names: pd.Index) -> Prepared:
    """``prep`` cut to the rows of set A, then those of set B (``sets``: positions among ``names``)."""
    kept = np.full(len(names), -1, dtype=np.int64)
    kept[prep.rows] = np.arange(len(prep.rows))
    stacked, sides = stacked_sides(*sets, kept, names)
    return dataclasses.replace(prep, matrix=np.ascontiguousarray(prep.matrix[stacked]),
                               features=prep.features[stacked], rows=prep.rows[stacked],
                               constant=tuple(c[stacked] for c in prep.constant),
                               missing=tuple(m[stacked] for m in prep.missing), sides=sides)


def sample_strata(table: DataTable, columns: np.ndarray, strata) -> tuple[np.ndarray | None, tuple]:
    """The stratum number of each analysed column, and the strata's labels (None, () without strata)."""
    if strata is None:
        return None, ()
    labels = sample_labels(table, strata, "strata")[table.samples[columns]]
    missing = labels.isna().to_numpy()
    if missing.any():
        raise ValueError(f"strata gives no stratum to {missing.sum()} of the analysed samples: "
                         f"{few(labels.index[missing])}; every sample of the groups needs one")
    codes, names = pd.factorize(labels, sort=True)
    return codes.astype(np.int32), tuple(names)


def enough_observed(values: np.ndarray, sizes, min_cells) -> np.ndarray:
    """Features observed in at least ``min_cells`` (a count, or a share) of each group's samples; the
    columns of ``values`` are groups of ``sizes`` samples in turn."""
    counts = observed_counts(values, sizes)
    # A share is a count rounded up; rounded first, so that 0.07 of 100 samples is 7, not 8.
    needed = [math.ceil(round(min_cells * n, 9)) if isinstance(min_cells, float) else min_cells for n in sizes]
    return np.logical_and.reduce([c >= m for c, m in zip(counts, needed)])


#: Below this share of zeros among the analysed values, data look scaled rather than counted.
FEWEST_ZEROS = 0.01


def _warn_if_not_counts(values: np.ndarray, min_cells) -> None:
    """Warn when ``min_cells`` meets data where "non-zero" does not mean "observed": negative values, or
    (almost) no zeros, as in scaled or centred data, where it leaves out next to nothing."""
    if values.size == 0:
        return
    if (values < 0).any():
        why = "has negative values"
    else:
        zeros = np.count_nonzero(values == 0) / values.size
        if zeros >= FEWEST_ZEROS:
            return
        why = f"has almost no zeros ({zeros:.2%} of the analysed values)"
    warn(f"min_cells={min_cells!r} counts the samples where a feature is non-zero, but the data {why}, as "
         "scaled or centred data have: there, non-zero does not mean observed, and it leaves out (next to) "
         "nothing. Use it on counts or on data where 0 means not observed: an AnnData's .raw (use_raw=True, "
         "--use-raw) or a counts layer (layer=)")


def min_cells_share(min_cells) -> str:
    return f"{round(min_cells * 100, 6):g}%" if isinstance(min_cells, float) else f"{min_cells}"


def warn_undefined_groups(features: pd.Index, constant, missing, names, involved: np.ndarray,
                          consequence: str) -> None:
    """Warn, group by group (``names``), of the ``involved`` features constant or missing within the
    group (the per-group masks ``constant`` and ``missing``)."""
    for index, name in enumerate(names):
        for marked, state in ((constant[index], "constant within"),
                              (missing[index], "missing (NaN) in some samples of")):
            rows = involved[marked[involved]] if len(involved) else involved
            if len(rows):
                found = features[np.unique(rows)]
                many = len(found) > 1
                warn(f"{len(found)} feature{'s are' if many else ' is'} {state} {name!r}, "
                      f"where correlations with {'them' if many else 'it'} are undefined: {few(found)}; "
                      f"{consequence}")
