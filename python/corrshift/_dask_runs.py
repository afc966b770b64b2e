"""Chunks run as tasks on a Dask cluster: the matrix scattered once, a bounded window of tasks, the matrix
sent again when the cluster loses it."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from concurrent.futures import CancelledError  # Dask's cancellations derive from it

from ._chunk_plan import Chunk, chunk_slices

#: How many times a run on Dask sends its matrix again after losing it.
RESEND_LIMIT = 3


def run_on_client(client, task: Callable, data, job, plan, pairs, consume) -> None:
    """Run the chunks as tasks of a Dask client, a bounded number at a time.

    The matrix is scattered to every worker once. At most twice as many tasks
    as the cluster has threads are submitted at once, so neither the workers
    nor this process hold more than that many chunks' results. A task lost
    with its worker is rerun by Dask under the same key. When the matrix
    itself is lost (every worker holding it gone: the scheduler cancels the
    tasks that need it), it is scattered again and the chunks not yet
    consumed are submitted again, up to :data:`RESEND_LIMIT` times.
    ``task(data, job, chunk, first, second)`` computes one chunk on a worker;
    ``consume`` takes each result here, in the order they finish.
    """
    from distributed import as_completed

    window = max(2, 2 * sum(client.nthreads().values()))
    queue = iter(plan)
    outstanding: dict[int, tuple[Chunk, object]] = {}
    finished = as_completed()
    data_future = None
    token = ""

    def send_matrix() -> None:
        nonlocal data_future, token
        if data_future is not None:
            data_future.release()
        # A key of its own (hash=False): a run that scattered the same matrix
        # before may still be releasing its copy.
        data_future = client.scatter(data, broadcast=True, hash=False)
        token = uuid.uuid4().hex  # new task keys: the cancelled ones may linger

    def submit(chunk: Chunk) -> None:
        future = client.submit(task, data_future, job, chunk, *chunk_slices(pairs, chunk),
                               key=f"corrshift-chunk-{token}-{chunk.index}", pure=False)
        outstanding[chunk.index] = (chunk, future)
        finished.add(future)

    def submit_next() -> None:
        chunk = next(queue, None)
        if chunk is not None:
            submit(chunk)

    resent = 0
    try:
        send_matrix()
        for _ in range(window):
            submit_next()
        for future in finished:
            try:
                partial = future.result()
            except CancelledError as lost:
                resent += 1
                if resent > RESEND_LIMIT:
                    raise RuntimeError(f"the Dask cluster lost the analysed matrix {resent} times, "
                                       f"the last time: {lost}") from lost
                # Every chunk not yet consumed goes again with a new matrix;
                # the other tasks of the lost submission are dropped (clear:
                # their cancellations are not reported).
                retry = [chunk for chunk, _ in outstanding.values()]
                client.cancel([f for _, f in outstanding.values()])
                finished.clear()
                outstanding.clear()
                send_matrix()
                for chunk in retry:
                    submit(chunk)
                continue
            outstanding.pop(partial["index"], None)
            del future
            consume(partial)
            submit_next()
    finally:
        if outstanding:
            client.cancel([f for _, f in outstanding.values()])
        if data_future is not None:
            data_future.release()
