"""The types of the public functions' arguments, named once.

The option words are ``Literal`` types, and the tuples the option checks
accept are read from them (:mod:`corrshift._options`), so the two cannot
drift apart. The optional packages (anndata, Dask, networkx) are imported
for type checkers only: at run time their names stand for any object, so
that ``typing.get_type_hints`` resolves every public signature without
importing them.
"""

from __future__ import annotations

import os
from collections.abc import Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

import numpy as np
import pandas as pd
from numpy.typing import ArrayLike
from scipy.sparse import sparray, spmatrix

if TYPE_CHECKING:
    from anndata import AnnData, Raw
    from distributed import Client
    from networkx import Graph
else:
    AnnData = Raw = Client = Graph = Any

Method: TypeAlias = Literal["pearson", "spearman"]
Alternative: TypeAlias = Literal["two-sided", "greater", "less"]
Aggregate: TypeAlias = Literal["mean", "median"]
#: The q-value column that decides which pairs are significant.
QColumn: TypeAlias = Literal["q_permutation", "q_normal"]
#: A p-value or q-value column of a z-test table.
PColumn: TypeAlias = Literal["p_permutation", "q_normal", "p_normal", "q_permutation"]
#: A permutation count, or "auto" (each row as many cycles as its decision needs).
Permutations: TypeAlias = int | Literal["auto"]

#: Features x samples: a numpy array, a scipy sparse matrix, a DataFrame, an AnnData or an AnnData's ``.raw``.
Data: TypeAlias = np.ndarray | spmatrix | sparray | pd.DataFrame | AnnData | Raw
#: One label per sample: an AnnData ``.obs`` column's name, a Series indexed by sample, or a list.
Labels: TypeAlias = str | pd.Series | ArrayLike
#: Features or samples by name or position, or a boolean mask.
Selection: TypeAlias = ArrayLike | Sequence[Hashable]
#: Given pairs of features: (a, b) tuples, or a two-column table.
Pairs: TypeAlias = Sequence[tuple[Hashable, Hashable]] | pd.DataFrame
#: Two feature sets (A, B).
TwoSets: TypeAlias = tuple[Selection, Selection]
#: Gene sets: {name: features} or {name: (A features, B features)}, or a table of set and feature columns.
Sets: TypeAlias = Mapping[Hashable, Selection | TwoSets] | pd.DataFrame
#: A file or folder name.
PathLike: TypeAlias = str | os.PathLike[str]
