"""Recall quality beside Xapian, what is true now, and the query's cost, before and after, in one run.

Question sets, all built from this repository's data (no public benchmark is
downloaded):

  questions   the 68 questions of bench/data/recall_questions.jsonl over the
              twelve conversations of examples/data/conversation.jsonl (278
              turns), each listing the turns that answer it;
  next turn   generated from the same conversations: every turn that asks
              something (ends with "?") and is followed by another turn of its
              session is asked again word for word, and its evidence is the
              turn that follows (the answer lies next to the turn the words
              match);
  people      generated: 300 people in 600 short conversations, each telling
              a home, an employer and a pet's name in one turn and
              chatting around them; asked "Where does <name> live?" and the
              like, the evidence being the turn that tells it.

A question counts as recalled at k when one of its evidence turns is among the
first k results. kovra answers `PyQuery(q, 10, match="any")` on a store of the
turns alone; the peer is Xapian (Debian's python3-xapian: BM25, English
stemming, a stop list of function words, the query parser's OR, STEM_SOME)
indexing the same turns.

"Current first": facts that changed, consolidated with resolve_contradictions
on. (a) The example agent's store (examples/agent_session.py, offline provider
and hashed embedder): "Where does she live?", "Which company does Maya work
for?", "Where is her flat?": the first result names the current value (Porto,
Harbourline, Ribeira), and no result naming only the old one (Lisbon,
Tidewave, Alfama) ranks above it. (b) 200 scripted people whose home or
employer changed (a fifth of the changes told out of order): the share whose
first result naming either value names the current one.

"Before" is the module of --before DIR (a build/python folder of the earlier commit), "after"
the one on PYTHONPATH (or --after DIR); each runs in a worker process of its
own, and for the query times the two take turns, block by block, on stores of
the same episodes (--episodes, 100,000 by default, and 1% as much knowledge).

    PYTHONPATH=build/python /usr/bin/python3 bench/recall_quality.py --before OLD/build/python [--episodes N]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONVERSATION = ROOT / "examples" / "data" / "conversation.jsonl"
QUESTIONS = ROOT / "bench" / "data" / "recall_questions.jsonl"
KS = (5, 10)
T0 = 1_700_000_000

# ----------------------------------------------------------------- question sets


def conversation_turns() -> list[dict]:
    return [json.loads(line) for line in CONVERSATION.open(encoding="utf-8")]


def set_questions(turns: list[dict]) -> list[dict]:
    position = {(t["session"], t["turn"]): i + 1 for i, t in enumerate(turns)}
    questions = [json.loads(line) for line in QUESTIONS.open(encoding="utf-8")]
    return [{"question": q["question"], "ids": sorted(position[tuple(e)] for e in q["evidence"])} for q in questions]


def set_next_turn(turns: list[dict]) -> list[dict]:
    questions = []
    for i, turn in enumerate(turns[:-1]):
        following = turns[i + 1]
        if turn["content"].rstrip().endswith("?") and following["session"] == turn["session"]:
            questions.append({"question": turn["content"], "ids": [i + 2]})
    return questions


FIRST = ["Ana", "Bruno", "Carla", "Diogo", "Elena", "Filipe", "Greta", "Hugo", "Ines", "Joao", "Karin", "Luis",
         "Marta", "Nuno", "Olga", "Paulo", "Rita", "Sergio", "Tania", "Vasco"]
LAST = ["Almeida", "Barros", "Costa", "Dias", "Esteves", "Ferreira", "Gomes", "Henriques", "Lopes", "Moreira",
        "Nunes", "Pinto", "Queiroz", "Ramos", "Silva"]
CITIES = ["Lisbon", "Porto", "Braga", "Faro", "Coimbra", "Evora", "Aveiro", "Viseu", "Leiria", "Setubal"]
EMPLOYERS = ["Tidewave", "Harbourline", "Northwind", "Bluefin", "Cobalt", "Quarry", "Lumen", "Saltmarsh"]
PETS = ["Biscuit", "Pepper", "Olive", "Mango", "Tofu", "Pixel", "Nacho", "Luna"]
CHAT = ["How was your weekend?", "Pretty quiet, I read a lot and cooked.", "Any plans for the holidays?",
        "Maybe a trip to the mountains if the weather holds.", "Did you see the match last night?",
        "No, I was too tired after work.", "The coffee here is getting worse.", "I switched to tea last month.",
        "Can you remind me to call the bank?", "Sure, tomorrow morning then."]


def set_people(subjects: int = 300, seed: int = 11) -> tuple[list[dict], list[dict]]:
    rng = random.Random(seed)
    names = rng.sample([f"{f} {last}" for f in FIRST for last in LAST], subjects)
    turns, questions = [], []
    when = T0
    for n, name in enumerate(names):
        first = name.split()[0]
        facts = [
            (f"By the way, {name} lives in {rng.choice(CITIES)} these days.", f"Where does {first} live?"),
            (f"{name} started working at {rng.choice(EMPLOYERS)} this year.", f"Which company does {first} work for?"),
            (f"{name} has a dog called {rng.choice(PETS)}.", f"What is the name of {first}'s dog?"),
        ]
        for part in range(2):
            session = f"p{n:03d}-{part}"
            chat = rng.sample(CHAT, 4)
            told = facts[:2] if part == 0 else facts[2:]
            lines = chat[:2] + [text for text, _ in told] + chat[2:]
            for text in lines:
                when += 60
                turns.append({"session": session, "role": "user", "timestamp": when, "content": text})
                for fact, question in told:
                    if fact == text:
                        questions.append({"question": question.replace(first, name), "ids": [len(turns)]})
    return turns, questions


# ----------------------------------------------------------------- the worker


def worker() -> None:  # runs with one build of kovra importable
    import kovra

    sys.path.insert(0, str(ROOT / "examples"))
    stores: dict[str, object] = {}
    large = None
    large_questions: list[str] = []

    def turns_store(turns):
        store = kovra.Kovra.in_memory()
        store.store_episodes([kovra.PyNewEpisode(t["content"], t["role"], t["session"], t["timestamp"])
                              for t in turns])
        return store

    def ranked(store, questions, now):
        out = []
        for q in questions:
            hits = store.query(kovra.PyQuery(q["question"], max(KS), match="any", now=now))
            out.append([h.node_id for h in hits if h.node_type == "episode"])
        return out

    def example_current():
        import agent_session as ex
        from reference_provider import HashedEmbedder, ReferenceProvider
        embedder = HashedEmbedder()
        replayed = ex.Replayed(ReferenceProvider(user_name="Maya"), embedder)
        memory = ex.AgentMemory(kovra.Kovra.in_memory(), replayed)
        memory.store.set_embedder(replayed.embed, name=embedder.name)
        ex.replay(memory, ex.load_sessions(CONVERSATION), verbose=False)
        answers = {}
        for question in ("Where does she live?", "Which company does Maya work for?", "Where is her flat?"):
            answers[question] = [h.content for h in memory.recall(question, 5)]
        return answers

    def scripted_current(subjects=200, seed=7):
        rng = random.Random(seed)
        first, later, changes = [], [], []
        for i in range(subjects):
            subject = f"person{i:04d}"
            for relation, values in (("lives in", CITIES), ("works at", EMPLOYERS)):
                old, new = rng.sample(values, 2)
                stated = T0 + rng.randint(0, 10_000)
                first.append((stated, f"{subject} {relation} {old}"))
                if rng.random() < 0.5:
                    if rng.random() < 0.2:  # told late, dated before: the first statement stays current
                        later.append((stated - 1_000, f"{subject} {relation} {new}"))
                        changes.append((subject, relation, new, old))
                    else:
                        later.append((stated + 50_000, f"{subject} {relation} {new}"))
                        changes.append((subject, relation, old, new))

        class Node:
            def __init__(self, content, source):
                self.content, self.node_type, self.confidence = content, "fact", 0.9
                self.source_episodes, self.embedding = [source], None

        class Provider:
            def extract_knowledge(self, episodes):
                return [Node(e.content, e.id) for e in episodes]

            def extract_impressions(self, interaction):
                return []

            def detect_contradiction(self, a, b):
                sa, sb = a.content.split(" "), b.content.split(" ")
                return sa[:3] == sb[:3] and sa[3:] != sb[3:]

        store = kovra.Kovra.in_memory()
        store.set_consolidation_provider(Provider(), resolve_contradictions=True)
        for phase in (first, later):
            store.store_episodes([kovra.PyNewEpisode(text, "user", "s1", when) for when, text in phase])
            while store.consolidate().episodes_processed:
                pass
        current = 0
        for subject, relation, old, new in changes:
            question = f"Where does {subject} live?" if relation == "lives in" else f"Where does {subject} work?"
            for hit in store.query(kovra.PyQuery(question, 10, match="any")):
                words = hit.content.split()
                if new in words or old in words:
                    current += new in words
                    break
        return current / len(changes)

    def build_large(n, seed=5):
        rng = random.Random(seed)
        vocabulary = [f"w{i}" for i in range(20000)]
        weights = [1.0 / (i + 1) for i in range(len(vocabulary))]
        texts = [" ".join(rng.choices(vocabulary, weights, k=rng.randint(6, 16))) for _ in range(n)]
        store = kovra.Kovra.in_memory()
        batch = 5000
        for start in range(0, n, batch):
            store.store_episodes([kovra.PyNewEpisode(texts[i], "user", f"s{i // 20}", T0 + i)
                                  for i in range(start, min(n, start + batch))])
        for i in range(n // 100):
            store.add_knowledge(" ".join(rng.choices(vocabulary, weights, k=rng.randint(4, 10))))
        # Three words of a stored turn, none of the 200 most frequent (which act as stop words would).
        common = set(vocabulary[:200])
        questions = []
        while len(questions) < 400:
            words = [w for w in dict.fromkeys(texts[rng.randrange(n)].split()) if w not in common]
            if len(words) >= 3:
                questions.append(" ".join(rng.sample(words, 3)))
        return store, questions

    for line in sys.stdin:
        command = json.loads(line)
        what = command["cmd"]
        if what == "recall":
            name = command["set"]
            turns, questions = command["turns"], command["questions"]
            if name not in stores:
                stores[name] = turns_store(turns)
            reply = ranked(stores[name], questions, turns[-1]["timestamp"])
        elif what == "example":
            reply = example_current()
        elif what == "scripted":
            reply = scripted_current()
        elif what == "build":
            large, large_questions = build_large(command["n"])
            reply = len(large_questions)
        elif what == "time":
            times = []
            for text in large_questions[command["start"]:command["start"] + command["count"]]:
                query = kovra.PyQuery(text, 10, match="any", reinforce=False)
                started = time.perf_counter()
                large.query(query)
                times.append(time.perf_counter() - started)
            reply = times
        else:
            reply = None
        print(json.dumps(reply), flush=True)


class Worker:
    def __init__(self, module_dir: str) -> None:
        env = dict(os.environ, PYTHONPATH=module_dir)
        self.process = subprocess.Popen([sys.executable, __file__, "--worker"], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


# ----------------------------------------------------------------- the peer

STOP = set("""a about above after again against all am an and any are as at be because been before being below
between both but by can could d did do does doing don down during each few for from further had has have having he
her here hers herself him himself his how i if in into is it its itself just ll m me more most my myself no nor not
now of off on once only or other our ours ourselves out over own re s same she should so some such t than that the
their theirs them themselves then there these they this those through to too under until up very was we were what
when where which while who whom why will with would you your yours yourself yourselves""".split())


def xapian_ranked(turns, questions):
    import xapian
    db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
    indexer = xapian.TermGenerator()
    stemmer = xapian.Stem("english")
    indexer.set_stemmer(stemmer)
    for i, turn in enumerate(turns):
        doc = xapian.Document()
        indexer.set_document(doc)
        indexer.index_text(turn["content"])
        doc.set_data(str(i + 1))
        db.add_document(doc)
    parser = xapian.QueryParser()
    parser.set_stemmer(stemmer)
    parser.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
    stopper = xapian.SimpleStopper()
    for word in STOP:
        stopper.add(word)
    parser.set_stopper(stopper)
    parser.set_default_op(xapian.Query.OP_OR)
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight())
    ranked = []
    for q in questions:
        enquire.set_query(parser.parse_query(q["question"]))
        ranked.append([int(m.document.get_data()) for m in enquire.get_mset(0, max(KS))])
    return ranked


def recall(ranked, questions) -> dict[int, float]:
    return {k: sum(bool(set(q["ids"]) & set(r[:k])) for q, r in zip(questions, ranked)) / len(questions) for k in KS}


def first_current(answers: list[str], new: str, old: str) -> tuple[bool, int | None, int | None]:
    first_new = next((i for i, a in enumerate(answers) if new in a), None)
    first_old = next((i for i, a in enumerate(answers) if old in a and new not in a), None)
    ok = first_new == 0 and (first_old is None or first_old > first_new)
    return ok, first_new, first_old


def main() -> int:
    if "--worker" in sys.argv:
        worker()
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build/python folder of the build before the change")
    parser.add_argument("--after", default=os.environ.get("PYTHONPATH", str(ROOT / "build" / "python")))
    parser.add_argument("--episodes", type=int, default=100_000)
    parser.add_argument("--blocks", type=int, default=8, help="blocks of 50 queries each side, taking turns")
    parser.add_argument("--speed-only", action="store_true", help="only the query times")
    args = parser.parse_args()
    sides = {"before": Worker(args.before), "after": Worker(args.after)}

    if not args.speed_only:
        quality(sides)
    speed(sides, args)
    for w in sides.values():
        w.close()
    return 0


def quality(sides) -> None:
    turns = conversation_turns()
    people_turns, people_questions = set_people()
    sets = [("questions", turns, set_questions(turns)), ("next turn", turns, set_next_turn(turns)),
            ("people", people_turns, people_questions)]
    print("recall@k: share of questions with an evidence turn among the first k results\n")
    print("| set | questions | Xapian @5 | @10 | kovra before @5 | @10 | kovra after @5 | @10 | after - Xapian @10 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, set_turns, questions in sets:
        peer = recall(xapian_ranked(set_turns, questions), questions)
        figures = {side: recall(w.ask(cmd="recall", set=name, turns=set_turns, questions=questions), questions)
                   for side, w in sides.items()}
        print(f"| {name} | {len(questions)} | {peer[5]:.3f} | {peer[10]:.3f} | {figures['before'][5]:.3f} | "
              f"{figures['before'][10]:.3f} | {figures['after'][5]:.3f} | {figures['after'][10]:.3f} | "
              f"{(figures['after'][10] - peer[10]) * 100:+.1f} points |")

    print("\nCurrent first on the example's store (first of 5 results names the current value, "
          "none naming only the old one above it):\n")
    print("| question | current / old | before | after |")
    print("|---|---|---|---|")
    expected = {"Where does she live?": ("Porto", "Lisbon"), "Which company does Maya work for?":
                ("Harbourline", "Tidewave"), "Where is her flat?": ("Ribeira", "Alfama")}
    example = {side: w.ask(cmd="example") for side, w in sides.items()}
    for question, (new, old) in expected.items():
        shown = []
        for side in ("before", "after"):
            ok, at_new, at_old = first_current(example[side][question], new, old)
            shown.append(f"{'yes' if ok else 'no'} (current at {'-' if at_new is None else at_new + 1}, "
                         f"old at {'-' if at_old is None else at_old + 1})")
        print(f"| {question} | {new} / {old} | {shown[0]} | {shown[1]} |")
    scripted = {side: w.ask(cmd="scripted") for side, w in sides.items()}
    print(f"\nScripted changed facts (200 people, about 200 changes), the first result naming either value "
          f"names the current one: before {scripted['before']:.1%}, after {scripted['after']:.1%}")



def speed(sides, args) -> None:
    for w in sides.values():
        w.ask(cmd="build", n=args.episodes)
    times: dict[str, list[float]] = {"before": [], "after": []}
    block = 50
    for b in range(args.blocks):
        order = ("before", "after") if b % 2 == 0 else ("after", "before")
        for side in order:
            times[side] += sides[side].ask(cmd="time", start=b * block, count=block)
    p50 = {side: statistics.median(t) * 1000 for side, t in times.items()}
    print(f"\nmatch=\"any\" query p50 over {args.episodes:,} episodes and {args.episodes // 100:,} knowledge nodes "
          f"({len(times['after'])} queries a side, blocks of {block} taking turns, reinforce=False): "
          f"before {p50['before']:.3f} ms, after {p50['after']:.3f} ms, ratio {p50['after'] / p50['before']:.2f}")


if __name__ == "__main__":
    raise SystemExit(main())
