"""Recall of natural-language questions over the example conversations.

Stores the twelve conversations of examples/data/conversation.jsonl (278
turns) and asks the questions of bench/data/recall_questions.jsonl, each
phrased the way a user or an agent would ask it and listing the turns that
answer it (its evidence). A question counts as recalled at k when at least one
of its evidence turns is among the first k results.

Measured in the same run, each on a fresh store:
  all             PyQuery(q, 10): every word must occur in a turn (the default)
  any             PyQuery(q, 10, match="any")
  any+embedder    the same with the example's hashed embedder installed
  bare OR         plain FTS5 BM25 over the OR of the question's words (no
                  stop words dropped, no stemming), in a separate in-memory
                  SQLite database: the baseline

Then every turn stored with preceding_episode set to the turn before it in
its session (a temporal link from that turn to this one), beside the same
mode without the links, over all questions and over those whose answer is in
the next turn: the questions for which the unlinked run found the turn right
before an evidence turn (the graph channel can only follow a link from a
turn the other channels found).

And, to show what decided the "any" mode's design, the baseline's variants
(stop words dropped, Porter stemming), the same questions asked a second time
on the same store (every query links its results, so the first round's links
are in place: the graph channel must not bring its answers back over the
words), and a few fusion weights with the embedder.

    PYTHONPATH=build/python python3 bench/recall.py
"""
from __future__ import annotations

import json
import pathlib
import re
import sqlite3
import sys
from contextlib import closing

import kovra

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
from reference_provider import HashedEmbedder  # noqa: E402

CONVERSATION = ROOT / "examples" / "data" / "conversation.jsonl"
QUESTIONS = ROOT / "bench" / "data" / "recall_questions.jsonl"
KS = (5, 10)


def load():
    turns = [json.loads(line) for line in CONVERSATION.open(encoding="utf-8")]
    questions = [json.loads(line) for line in QUESTIONS.open(encoding="utf-8")]
    position = {(t["session"], t["turn"]): i + 1 for i, t in enumerate(turns)}  # episode ids in storing order
    for q in questions:
        q["ids"] = {position[tuple(e)] for e in q["evidence"]}
        # The ids of the turns right before an evidence turn in its session.
        q["before_ids"] = {position[(s, n - 1)] for s, n in q["evidence"] if (s, n - 1) in position}
    return turns, questions


hashed_embedder = HashedEmbedder()  # the example's: hashed unigrams and bigrams plus a topic dimension


def recall(ranked: list[list[int]], questions) -> dict[int, float]:
    return {k: sum(bool(q["ids"] & set(r[:k])) for q, r in zip(questions, ranked)) / len(questions) for k in KS}


def kovra_ranked(turns, questions, embedder=None, rounds=1, link_turns=False, **query_args):
    """The episodes each question found in the last of `rounds` rounds on one store."""
    store = kovra.Kovra.in_memory()
    if embedder is not None:
        store.set_embedder(embedder, name=embedder.name)
    last_of_session = {}
    for t in turns:
        preceding = last_of_session.get(t["session"]) if link_turns else None
        last_of_session[t["session"]] = store.store_episode(
            kovra.PyNewEpisode(t["content"], t["role"], t["session"], t["timestamp"], preceding_episode=preceding))
    now = turns[-1]["timestamp"]
    for _ in range(rounds):
        ranked = []
        for q in questions:
            hits = store.query(kovra.PyQuery(q["question"], max(KS), now=now, **query_args))
            ranked.append([h.node_id for h in hits if h.node_type == "episode"])
    return ranked


def kovra_run(turns, questions, embedder=None, rounds=1, **query_args):
    """Recall of the last of `rounds` rounds of every question on one store."""
    return recall(kovra_ranked(turns, questions, embedder, rounds, **query_args), questions)


# A common English stop list for the baseline's variants (the store has its own).
STOP = set("""a about above after again against all am an and any are as at be because been before being below
between both but by can could d did do does doing don down during each few for from further had has have having he
her here hers herself him himself his how i if in into is it its itself just ll m me more most my myself no nor not
now of off on once only or other our ours ourselves out over own re s same she should so some such t than that the
their theirs them themselves then there these they this those through to too under until up very was we were what
when where which while who whom why will with would you your yours yourself yourselves""".split())


def fts_run(turns, questions, tokenizer="unicode61", drop_stop_words=False):
    with closing(sqlite3.connect(":memory:")) as db:
        db.execute(f"CREATE VIRTUAL TABLE turns USING fts5(content, tokenize='{tokenizer}')")
        db.executemany("INSERT INTO turns(rowid, content) VALUES (?, ?)",
                       [(i + 1, t["content"]) for i, t in enumerate(turns)])
        ranked = []
        for q in questions:
            words = list(dict.fromkeys(w.lower() for w in re.findall(r"[^\W_]+", q["question"])))
            if drop_stop_words:
                words = [w for w in words if w not in STOP] or words
            expression = " OR ".join(f'"{w}"' for w in words)
            rows = db.execute("SELECT rowid FROM turns WHERE turns MATCH ? ORDER BY rank LIMIT ?",
                              (expression, max(KS))).fetchall()
            ranked.append([r[0] for r in rows])
    return recall(ranked, questions)


def row(name, figures):
    return f"| {name:<44} | " + " | ".join(f"{figures[k] * 100:5.1f}%" for k in KS) + " |"


def main() -> None:
    turns, questions = load()
    print(f"{len(questions)} questions over {len(turns)} turns; recall@k = share of questions with an evidence "
          f"turn in the first k results\n")
    header = "| " + f"{'':<44}" + " | " + " | ".join(f"@{k:<5}" for k in KS) + " |"
    rule = "|" + "-" * 46 + "|" + "|".join("-" * 8 for _ in KS) + "|"

    baseline = fts_run(turns, questions)
    results = [
        ('kovra match="all" (default)', kovra_run(turns, questions)),
        ('kovra match="any"', kovra_run(turns, questions, match="any")),
        ('kovra match="any" + hashed embedder', kovra_run(turns, questions, hashed_embedder, match="any")),
        ("bare FTS5 BM25, OR of the words (baseline)", baseline),
    ]
    print(header)
    print(rule)
    for name, figures in results:
        print(row(name, figures))

    print("\nEach turn linked to the one before it (preceding_episode), beside the same mode unlinked;")
    print("all questions, then those whose answer is in the next turn:\n")
    print(header)
    print(rule)
    for name, embedder, args in [
        ('match="any"', None, {"match": "any"}),
        ('match="any" + hashed embedder', hashed_embedder, {"match": "any"}),
    ]:
        unlinked = kovra_ranked(turns, questions, embedder, **args)
        linked = kovra_ranked(turns, questions, embedder, link_turns=True, **args)
        next_turn = [i for i, q in enumerate(questions) if q["before_ids"] & set(unlinked[i])]
        subset = [questions[i] for i in next_turn]
        print(row(f"{name}, unlinked", recall(unlinked, questions)))
        print(row(f"{name}, linked", recall(linked, questions)))
        print(row(f"{name}, unlinked, next turn ({len(subset)})", recall([unlinked[i] for i in next_turn], subset)))
        print(row(f"{name}, linked, next turn ({len(subset)})", recall([linked[i] for i in next_turn], subset)))

    print("\nWhat decided the any-word index (plain FTS5, same questions):\n")
    print(header)
    print(rule)
    for name, args in [
        ("OR of the words", {}),
        ("OR, stop words dropped", {"drop_stop_words": True}),
        ("OR, Porter stemming", {"tokenizer": "porter unicode61"}),
        ("OR, stop words dropped + Porter stemming", {"tokenizer": "porter unicode61", "drop_stop_words": True}),
    ]:
        print(row(name, fts_run(turns, questions, **args)))

    print("\nEvery question asked a second time, the first round's links in place:\n")
    print(header)
    print(rule)
    print(row('kovra match="any"', kovra_run(turns, questions, rounds=2, match="any")))
    print(row('kovra match="any" + hashed embedder', kovra_run(turns, questions, hashed_embedder, rounds=2,
                                                             match="any")))

    print("\nFusion weights (full text, vector, graph) with the embedder:\n")
    print(header)
    print(rule)
    for weights in ([1.0, 1.0, 1.0], [1.0, 0.5, 1.0], [2.0, 1.0, 1.0], [1.0, 1.0, 0.5], [1.0, 2.0, 1.0]):
        figures = kovra_run(turns, questions, hashed_embedder, match="any", weights=weights)
        print(row(f"weights={weights}", figures))


if __name__ == "__main__":
    main()
