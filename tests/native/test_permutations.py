"""The seeded random stream, the index draw and the dealing of samples."""

import numpy as np
import pytest

import corrshift._native_tests as nt

TOP = 2**32 - 1


def test_engine_stream():
    assert nt.engine_outputs(733, 5) == [3443651709, 2850269050, 143809428, 1337268302, 3041942357]
    assert nt.engine_outputs(5489, 10000)[-1] == 4123659995


@pytest.mark.parametrize(
    ("n", "rejected"),
    [
        (6, [4294967292, 4294967293, 4294967294, 4294967295]),
        (3, [4294967295]),
        (4, []),
        (2**31, []),
        (7, list(range(TOP - 3, TOP + 1))),  # 2^32 mod 7 = 4
    ],
)
@pytest.mark.parametrize("divisor", [False, True])
def test_draw_rejects_exactly_the_top_outputs(n, rejected, divisor):
    for r in range(TOP - 8, TOP + 1):
        index, used = nt.draw_index_from([r, 11], n, divisor)
        if r in rejected:
            assert (index, used) == (11 % n, 2)
        else:
            assert (index, used) == (r % n, 1)


@pytest.mark.parametrize("divisor", [False, True])
def test_draw_consumes_one_output_per_attempt(divisor):
    assert nt.draw_index_from([TOP, TOP, TOP - 1, 5], 6, divisor) == (5, 4)


def test_divisor_draws_equal_divided_draws():
    # The shuffles' division-free draw against the plain one, over bounds
    # of every size (powers of two, their neighbours, odd and large ones)
    # and outputs of every size, those at the rejection limit included.
    rng = np.random.default_rng(3)
    bounds = [2, 3, 5, 7, 130, 2**16 - 1, 2**16, 2**16 + 1, 2**31 - 1, 2**31, 2**31 + 1, TOP]
    bounds += rng.integers(2, 2**32, 40).tolist()
    for n in bounds:
        limit = 2**32 - 2**32 % n
        outputs = {0, 1, n - 1, n % 2**32, limit - 1, TOP} | set(rng.integers(0, 2**32, 30).tolist())
        for r in sorted(o for o in outputs if o < limit):
            assert nt.draw_index_from([r], n, True) == nt.draw_index_from([r], n) == (r % n, 1), (r, n)


def test_sample_orders_are_cumulative_shuffles():
    assert nt.sample_orders(10, 2) == [
        [3, 2, 8, 0, 1, 6, 5, 4, 9, 7],
        [1, 4, 7, 0, 9, 2, 6, 8, 5, 3],
    ]
    assert nt.sample_orders(6, 1) == [[3, 2, 4, 0, 1, 5]]


@pytest.mark.parametrize("samples", [0, 1])
def test_too_few_samples_leave_the_order(samples):
    assert nt.sample_orders(samples, 3) == [list(range(samples))] * 3


@pytest.mark.parametrize("sizes, samples", [
    ((9, 11), 20),          # the groups fill every column: one pass over the columns
    ((9, 11), 23),          # a few columns in neither group
    ((4, 5, 6, 0), 15),     # k groups, one empty
    ((3, 4), 100),          # groups far smaller than the columns: each sorted
    ((1, 1), 2),
])
def test_groups_come_in_ascending_column_order(sizes, samples):
    rng = np.random.default_rng(sum(sizes) + samples)
    columns = rng.permutation(samples)
    bounds = np.cumsum((0,) + sizes)
    groups = [columns[a:b].tolist() for a, b in zip(bounds[:-1], bounds[1:])]
    assert nt.ascending_groups(groups, samples) == [sorted(g) for g in groups]
