"""What deleting without a trace costs: the same work with secure delete on
(the default: SQLite's `secure_delete` and FTS5's 'secure-delete' on every
full-text index) and off (`Kovra(path, secure_delete=False)`), on fresh
files, the two sides taking turns, medians of the rounds:

- ingestion: `store_episodes` of N episodes (one transaction);
- small purges: `purge_by_age` of the oldest sixth in slices of 63 episodes,
  each below the bulk threshold, so that secure delete cuts every episode's
  words out of the full-text indexes one by one (the only way before the
  bulk path);
- a bulk delete: `purge_by_age` of the next third in one call (with secure
  delete on, the indexes are rewritten whole instead);
- deletes one by one: `delete_episode` of 200 episodes;
- forgetting under a retention policy that expires the next sixth
  (`max_age`, no provider: episodes twice as old as it go).

The text: sessions of 50 turns of 20 words from a vocabulary of 60.

    PYTHONPATH=build/python /usr/bin/python3 bench/secure_delete.py [--episodes N] [--rounds R]
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import tempfile
import time

import kovra

WORDS = ("the to and a of i you is that it in for we this on with can be my have do what so are if not just "
         "meeting project plan budget team today tomorrow call email report idea trip book flight hotel dinner "
         "coffee lunch doctor appointment birthday gift weekend garden recipe movie music sister brother").split()
ONE_BY_ONE = 200
SLICE = 63   # below kBulkWordRemovalMinRows (core/src/tuning.h)


def conversation(count: int, now: int) -> list:
    rng = random.Random(7)
    return [kovra.PyNewEpisode(" ".join(rng.choices(WORDS, k=20)), "user", f"s{n // 50}", now - (count - n) * 60)
            for n in range(count)]


def timed(times: dict[str, float], name: str, work) -> None:
    """Times `work`, which returns how many episodes it stored or deleted."""
    started = time.perf_counter()
    count = work()
    times[name] = (time.perf_counter() - started) / max(1, count)


def run(folder: str, episodes: list, now: int, secure: bool) -> dict[str, float]:
    path = os.path.join(folder, f"{'on' if secure else 'off'}-{time.perf_counter_ns()}.db")
    store = kovra.Kovra(path, secure_delete=secure)
    times: dict[str, float] = {}
    sixth = len(episodes) // 6
    timed(times, "ingest", lambda: len(store.store_episodes(episodes)))
    slices = range(SLICE, sixth + 1, SLICE)
    timed(times, f"purge_by_age, {SLICE} a call",
          lambda: sum(store.purge_by_age(episodes[end].timestamp).episodes_deleted for end in slices))
    first = slices[-1]
    timed(times, "purge_by_age, bulk",
          lambda: store.purge_by_age(episodes[first + 2 * sixth].timestamp).episodes_deleted)
    first += 2 * sixth
    timed(times, "delete_episode", lambda: sum(store.delete_episode(n).episodes_deleted
                                               for n in range(first + 1, first + 1 + ONE_BY_ONE)))
    # No provider: an episode goes once older than twice max_age, here up to the end of the fourth sixth.
    store.set_retention(max_age=(now - episodes[4 * sixth].timestamp) // 2)
    timed(times, "forget (retention)", lambda: store.forget().episodes_expired)
    store.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return times


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--episodes", type=int, default=15_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    now = int(time.time())
    episodes = conversation(args.episodes, now)
    results: dict[bool, list[dict[str, float]]] = {True: [], False: []}
    with tempfile.TemporaryDirectory() as folder:
        for r in range(args.rounds):
            for secure in ((True, False) if r % 2 == 0 else (False, True)):
                results[secure].append(run(folder, episodes, now, secure))
    print(f"{args.episodes} episodes, {args.rounds} rounds, medians; time per episode stored or deleted")
    for name in results[True][0]:
        on = statistics.median(t[name] for t in results[True])
        off = statistics.median(t[name] for t in results[False])
        print(f"{name:<26} secure {on * 1e6:>9.1f} us   off {off * 1e6:>9.1f} us   ratio {on / off:>6.2f}")


if __name__ == "__main__":
    main()
