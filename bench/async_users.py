"""Many asyncio users on one AsyncKovra store: recall while others consolidate through a slow async model.

64 users (by default) share one store. Each recalls in their own scope
(PyQuery(metadata={"user": ...}), reinforce=False). The floor: the recallers
alone, nobody consolidating. Then the same recalls, by the same users, while
the other half of the users each consolidate in a loop through an async
provider whose every extract_knowledge call sleeps 1 s (an async model
client's latency). Both phases run in this one process, one after the other,
on the same store; the figure is the ratio of the recall medians. A recall's
time is measured from the event loop: waiting for a thread, for the store
and the query itself.

    PYTHONPATH=build/python python3 bench/async_users.py [--users 64] [--seconds 5] [--latency 1.0]
"""
from __future__ import annotations

import argparse
import asyncio
import pathlib
import statistics
import sys
import tempfile
import time

import kovra
from kovra_tools.aio import AsyncKovra

TOPICS = ["coffee", "running", "Lisbon", "guitar", "taxes", "garden", "cinema", "physics", "bread", "chess"]


class Node:
    def __init__(self, content: str, source: int) -> None:
        self.content, self.source_episodes = content, [source]
        self.node_type, self.confidence = "fact", 0.9


class SlowAsyncProvider:
    """One fact per episode, after `latency` seconds of (async) model time."""

    def __init__(self, latency: float) -> None:
        self.latency = latency
        self.calls = 0

    async def extract_knowledge(self, episodes):
        self.calls += 1
        await asyncio.sleep(self.latency)
        return [Node(f"{e.metadata.get('user')} said: {e.content}", e.id) for e in episodes]

    async def extract_impressions(self, interaction):
        return []

    async def detect_contradiction(self, a, b):
        return False


def turn(user: int, i: int) -> kovra.PyNewEpisode:
    topic = TOPICS[(user + i) % len(TOPICS)]
    return kovra.PyNewEpisode(f"user {user} talks about {topic} again, turn {i}", "user", f"chat-{user}",
                              1_700_000_000 + user * 1000 + i, metadata={"user": f"u{user}"})


async def recaller(store: AsyncKovra, user: int, seconds: float, times: list[float], errors: list[str]) -> None:
    until = time.perf_counter() + seconds
    i = 0
    while time.perf_counter() < until:
        i += 1
        query = kovra.PyQuery(f"{TOPICS[(user + i) % len(TOPICS)]} again", 5, metadata={"user": f"u{user}"},
                              reinforce=False)
        start = time.perf_counter()
        try:
            await store.query(query)
        except Exception as error:  # noqa: BLE001 - counted and shown, not hidden
            errors.append(f"{type(error).__name__}: {error}")
            continue
        times.append(time.perf_counter() - start)


async def consolidator(store: AsyncKovra, stop: asyncio.Event, batches: list[int], errors: list[str]) -> None:
    while not stop.is_set():
        try:
            report = await store.consolidate()
        except Exception as error:  # noqa: BLE001
            errors.append(f"{type(error).__name__}: {error}")
            continue
        batches.append(report.episodes_processed)
        if report.episodes_processed == 0:
            return


async def phase(store: AsyncKovra, recallers: list[int], consolidators: list[int], seconds: float):
    times: list[float] = []
    recall_errors: list[str] = []
    consolidation_errors: list[str] = []
    batches: list[int] = []
    stop = asyncio.Event()
    background = [asyncio.create_task(consolidator(store, stop, batches, consolidation_errors))
                  for _ in consolidators]
    if background:
        await asyncio.sleep(0.2)  # the consolidations are under way (inside the model) before the recalls start
    await asyncio.gather(*(recaller(store, u, seconds, times, recall_errors) for u in recallers))
    stop.set()
    await asyncio.gather(*background)
    return times, recall_errors, batches, consolidation_errors


def describe(times: list[float]) -> str:
    if not times:
        return "no recall completed"
    ordered = sorted(times)
    p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
    return f"p50 {statistics.median(ordered) * 1e3:8.2f} ms   p90 {p90 * 1e3:8.2f} ms   max {ordered[-1] * 1e3:8.2f} ms"


async def main(users: int, turns: int, seconds: float, latency: float, folder: pathlib.Path) -> int:
    async with await AsyncKovra.open(folder / "users.db", max_threads=users + 8) as store:
        provider = SlowAsyncProvider(latency)
        await store.set_consolidation_provider(provider)
        for user in range(users):
            await store.store_episodes([turn(user, i) for i in range(turns)])
        half = users // 2
        recallers, consolidators = list(range(half, users)), list(range(half))
        print(f"{users} users on one AsyncKovra store, {users * turns} turns; {len(recallers)} recall "
              f"for {seconds:g} s, one query after another; {len(consolidators)} consolidate through an async provider sleeping "
              f"{latency:g} s a call")
        # A warm-up round, then the floor, then the same recalls beside the consolidations.
        await phase(store, recallers, [], 0.5)
        alone, alone_errors, _, _ = await phase(store, recallers, [], seconds)
        busy, busy_errors, batches, consolidation_errors = await phase(
            store, recallers, consolidators, seconds)
        print(f"  recall alone                      {describe(alone)}   ({len(alone)} recalls)")
        print(f"  recall beside {len(consolidators):2d} consolidations    {describe(busy)}   ({len(busy)} recalls)")
        if alone and busy:
            print(f"  ratio of the medians: {statistics.median(busy) / statistics.median(alone):.2f}x "
                  f"(goal: within 2x)")
        print(f"  consolidation batches finished during the recalls: {len(batches)} "
              f"({sum(batches)} episodes); model calls: {provider.calls}")
        for label, errors in (("recall", alone_errors + busy_errors), ("consolidation", consolidation_errors)):
            if errors:
                print(f"  {label} errors: {len(errors)}, first: {errors[0]}")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--users", type=int, default=64)
    parser.add_argument("--turns", type=int, default=40, help="turns stored per user (default 40)")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="how long the recallers recall in each phase (default 5; the model takes 1 s a call)")
    parser.add_argument("--latency", type=float, default=1.0, help="seconds per model call (default 1.0)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kovra-async-users-") as scratch:
        sys.exit(asyncio.run(main(args.users, args.turns, args.seconds, args.latency, pathlib.Path(scratch))))
