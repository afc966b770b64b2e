"""The four functions on random valid inputs equal the independent model in
tests/support/pipeline_model.py, bit for bit, for every method, alternative,
aggregate, permutation count and process count."""

import numpy as np
import pytest
from hypothesis import given, reject, settings
from hypothesis import strategies as st

import pipeline_model as model
import pipelines
from pipeline_calls import FUNCTIONS, PARAMETERS, assert_same_results

ALTERNATIVES = ["two-sided", "greater", "less", "two_sided"]


@st.composite
def matrices(draw):
    """K x P float32 data: small integers full of ties or smooth values, in
    groups up to 32 samples (insertion sort) or longer (partitioning sort)."""
    kind = draw(st.sampled_from(["ties", "smooth"]))
    k = draw(st.integers(1, 6))
    p = draw(st.one_of(st.integers(4, 24), st.integers(66, 120)))
    if kind == "ties":
        values = draw(st.lists(st.integers(0, 3), min_size=k * p, max_size=k * p))
    else:
        values = draw(st.lists(st.floats(-10, 10, width=32), min_size=k * p, max_size=k * p))
    matrix = np.array(values, dtype=np.float32).reshape(k, p)
    if draw(st.booleans()):
        matrix[draw(st.integers(0, k - 1)), draw(st.integers(0, p - 1))] = draw(
            st.sampled_from([np.nan, np.inf, -np.inf]))
    return matrix


@st.composite
def cases(draw):
    data = draw(matrices())
    k, p = data.shape
    n1 = draw(st.integers(0, p // 2))
    n2 = draw(st.integers(0, p - n1))
    if draw(st.booleans()):  # disjoint groups, as callers usually give them
        columns = draw(st.permutations(range(p)))
        g1, g2 = columns[:n1], columns[n1 : n1 + n2]
    else:  # overlapping, with repeats
        g1 = draw(st.lists(st.integers(0, p - 1), min_size=n1, max_size=n1))
        g2 = draw(st.lists(st.integers(0, p - 1), min_size=n2, max_size=n2))
    n_pairs = draw(st.integers(0, 10))
    first = sorted(draw(st.lists(st.integers(0, k - 1), min_size=n_pairs, max_size=n_pairs)))
    if draw(st.booleans()):
        first = draw(st.permutations(first))  # unsorted: later smaller firsts belong to no run
    second = draw(st.lists(st.integers(0, k - 1), min_size=n_pairs, max_size=n_pairs + 2))
    return {
        "data": data,
        "group1": np.array(g1, dtype=np.int32),
        "group2": np.array(g2, dtype=np.int32),
        "pair_first": np.array(first, dtype=np.int32),
        "pair_second": np.array(second, dtype=np.int32),
        "method": draw(st.sampled_from(["pearson", "spearman"])),
        "alternative": draw(st.sampled_from(ALTERNATIVES)),
        "aggregate": draw(st.sampled_from(["mean", "median"])),
        "permutations": draw(st.integers(0, 5)),
        "processes": draw(st.integers(1, 7)),
    }


@pytest.mark.slow
@pytest.mark.parametrize("name", FUNCTIONS)
@settings(max_examples=150, deadline=None)
@given(c=cases())
def test_module_equals_model(name, c):
    if name == "_score_pipeline_indexed" and not model.runs(list(c["pair_first"])):
        c["pair_first"], c["pair_second"] = np.array([0], np.int32), np.array([0], np.int32)
    got = getattr(pipelines, name)(*[c[p] for p in PARAMETERS[name]])
    try:
        expected = model.results(name, c)
    except NotImplementedError:  # ties the model cannot order
        reject()
    assert_same_results(got, expected)


@pytest.mark.parametrize("seed,position,expected", [(5489, 9999, 4123659995), (733, 4, 3041942357)])
def test_model_engine_is_the_published_generator(seed, position, expected):
    engine = model.MT19937(seed)
    assert [engine.next() for _ in range(position + 1)][-1] == expected
