"""Knowledge that changes: how much of it stays current, and what resolving contradictions costs.

A scripted life: SUBJECTS people, each with a home and an employer, stated in
one turn each; later turns change a share of them (a move, a new job), some of
the changes told out of order (a later turn dated before the first statement,
which must not win). Everything goes through consolidation with a rule-based
provider (one node per statement; same subject and relation, another object, is
a contradiction) and a hashed-word embedder, once with
`resolve_contradictions=True` and once without. Reported:

- the share of changed facts whose current version is listed by `knowledge()`
  and returned by a `match="any"` question about it, while the stale version is
  neither (without resolution both stay, so the share is the floor of 0);
- the judgements asked per new node (at most five candidates plus the other
  new nodes of its batch);
- consolidation time with resolution on beside off (medians of REPEATS runs, the sides taking turns).

    PYTHONPATH=build/python /usr/bin/python3 bench/knowledge_update.py [--subjects N]
"""
from __future__ import annotations

import argparse
import math
import random
import statistics
import time
import zlib

import kovra

T0 = 1_700_000_000
CITIES = ["Lisbon", "Porto", "Braga", "Faro", "Coimbra", "Evora", "Aveiro", "Viseu"]
EMPLOYERS = ["Tidewave", "Harbourline", "Northwind", "Bluefin", "Cobalt", "Quarry", "Lumen", "Saltmarsh"]
RELATIONS = {"lives-in": CITIES, "works-at": EMPLOYERS}
QUESTIONS = {"lives-in": "Where does {s} live", "works-at": "Where does {s} work"}
REPEATS = 3
DIMENSIONS = 64


def embed(text: str) -> list[float]:
    """Hashed words: statements about one subject land close together."""
    vector = [0.0] * DIMENSIONS
    for word in text.lower().split():
        vector[zlib.crc32(word.encode()) % DIMENSIONS] += 1.0
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm for x in vector]


class Node:
    def __init__(self, content: str, source: int) -> None:
        self.content = content
        self.node_type = "fact"
        self.confidence = 0.9
        self.source_episodes = [source]
        self.embedding = None


class ScriptedProvider:
    """One node per statement "<subject> <relation> <object>"; a contradiction is the same subject
    and relation with another object."""

    def __init__(self) -> None:
        self.judgements = 0

    def extract_knowledge(self, episodes):
        return [Node(e.content, e.id) for e in episodes]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b) -> bool:
        self.judgements += 1
        sa, sb = a.content.split(" ", 2), b.content.split(" ", 2)
        return sa[:2] == sb[:2] and sa[2:] != sb[2:]


def script(subjects: int, changed_share: float, seed: int = 7):
    """(timestamp, statement) turns in the order they are told, and the changes as
    (stale statement, current statement)."""
    rng = random.Random(seed)
    first, later, changes = [], [], []
    for i in range(subjects):
        subject = f"person{i:04d}"
        for relation, values in RELATIONS.items():
            old, new = rng.sample(values, 2)
            stated = T0 + rng.randint(0, 10_000)
            first.append((stated, f"{subject} {relation} {old}"))
            if rng.random() < changed_share:
                # A fifth of the changes are told late but dated before the first statement:
                # history replayed out of order, where the first statement stays current.
                if rng.random() < 0.2:
                    later.append((stated - 1_000, f"{subject} {relation} {new}"))
                    changes.append((f"{subject} {relation} {new}", f"{subject} {relation} {old}"))
                else:
                    later.append((stated + 50_000, f"{subject} {relation} {new}"))
                    changes.append((f"{subject} {relation} {old}", f"{subject} {relation} {new}"))
    rng.shuffle(first)
    rng.shuffle(later)
    return first, later, changes


def consolidate_all(store: kovra.Kovra) -> tuple[float, int]:
    """Seconds spent consolidating everything waiting, and the nodes created."""
    nodes = 0
    started = time.perf_counter()
    while True:
        report = store.consolidate()
        if report.episodes_processed == 0:
            return time.perf_counter() - started, nodes
        nodes += report.nodes_created


def run(subjects: int, changed_share: float, resolve: bool):
    first, later, changes = script(subjects, changed_share)
    store = kovra.Kovra.in_memory()
    store.set_embedder(lambda texts: [embed(t) for t in texts], name="hashed")
    provider = ScriptedProvider()
    store.set_consolidation_provider(provider, resolve_contradictions=resolve)
    seconds = 0.0
    nodes = 0
    for phase in (first, later):
        store.store_episodes([kovra.PyNewEpisode(text, "user", "s1", when) for when, text in phase])
        spent, made = consolidate_all(store)
        seconds += spent
        nodes += made
    listed = {n.content for n in store.knowledge(kovra.PyKnowledgeFilter(limit=10 * subjects))}
    current = 0
    for stale, fresh in changes:
        subject, relation, _ = fresh.split(" ", 2)
        question = QUESTIONS[relation].format(s=subject)
        found = {m.content for m in store.query(kovra.PyQuery(question, 5, match="any", kinds=["semantic"]))}
        if fresh in listed and fresh in found and stale not in listed and stale not in found:
            current += 1
    return {"seconds": seconds, "nodes": nodes, "judgements": provider.judgements,
            "current_share": current / len(changes) if changes else 1.0, "changes": len(changes)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subjects", type=int, default=200)
    parser.add_argument("--changed", type=float, default=0.5, help="share of facts that change")
    args = parser.parse_args()
    runs: dict[bool, list[dict]] = {False: [], True: []}
    for _ in range(REPEATS):  # the two sides take turns
        for resolve in (False, True):
            runs[resolve].append(run(args.subjects, args.changed, resolve))
    off, on = runs[False][0], runs[True][0]
    time_off = statistics.median(r["seconds"] for r in runs[False])
    time_on = statistics.median(r["seconds"] for r in runs[True])
    print(f"{args.subjects} subjects x {len(RELATIONS)} relations, {on['changes']} changed facts "
          f"({on['nodes']} nodes consolidated), medians of {REPEATS} runs")
    print("| resolution | changed facts current (listed and returned, stale neither) | judgements per new node |"
          " consolidation | ratio to off |")
    print("|---|---|---|---|---|")
    print(f"| off | {off['current_share']:.0%} | 0 | {time_off:.3f} s | 1.00 |")
    print(f"| on | {on['current_share']:.0%} | {on['judgements'] / on['nodes']:.2f} | {time_on:.3f} s |"
          f" {time_on / time_off:.2f} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
