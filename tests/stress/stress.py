"""Stress runs of the module: kill -9 in the middle of every kind of work, two
writer processes beside a reader, a slow provider beside a writer, a fuzz
loop over the Python surface checked against a model of the store, damaged
exports fed to import, and kill -9 in the middle of an import.

    python3 tests/stress/stress.py                  short form (run by ctest)
    KOVRA_STRESS=long python3 tests/stress/stress.py   long form

Under a slow runner (valgrind, a sanitizer build) set KOVRA_STRESS_TIME_SCALE
(say 20): every wait before a kill and every timeout grows by that factor, so
the kills still land in the middle of work rather than during start-up.

Prints one line of figures per scenario (trials, acknowledged, lost) and exits
non-zero on the first broken promise: an acknowledged episode missing after a
crash, a failed integrity check, an unexpected exception type.
"""

import io
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
from contextlib import closing

import kovra

LONG = os.environ.get("KOVRA_STRESS") == "long"
TIME_SCALE = float(os.environ.get("KOVRA_STRESS_TIME_SCALE", "1"))
T0 = 1_700_000_000

# A child process: stores episodes, printing each id once store_episode has
# returned (the acknowledgement), and between stores does the phase's work.
WORKER = """
import sys, time
import kovra

path, phase, tag = sys.argv[1], sys.argv[2], sys.argv[3]

class Provider:
    def __init__(self, delay):
        self.delay = delay
    def extract_knowledge(self, episodes):
        time.sleep(self.delay)
        return [type("N", (), {"content": "fact of " + e.content, "source_episodes": [e.id],
                               "embedding": [float(e.id % 7), 1.0, 0.5]})() for e in episodes]
    def extract_impressions(self, interaction):
        return []
    def detect_contradiction(self, a, b):
        return False

store = kovra.Kovra(path)
store.set_consolidation_provider(Provider(float(sys.argv[4]) if len(sys.argv) > 4 else 0.0))
print("ready", flush=True)
i = 0
while True:
    content = "%s episode %d espresso" % (tag, i)
    eid = store.store_episode(kovra.PyNewEpisode(content, "user", "s%d" % (i % 5), 1700000000 + i))
    print(eid, content, flush=True)
    if phase == "consolidate" and i % 3 == 2:
        store.consolidate()
    elif phase == "dream" and i % 4 == 3:
        store.dream()
    elif phase == "query":
        store.query(kovra.PyQuery("espresso", max_results=5))
    elif phase == "count" and i >= int(sys.argv[4]):
        break
    i += 1
"""


def spawn(*args):
    return subprocess.Popen([sys.executable, "-c", WORKER, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def acknowledged(output):
    """{content: id} of every complete acknowledgement line."""
    acks = {}
    for line in output.splitlines(keepends=True):
        if line == "ready\n":
            continue
        if line.endswith("\n"):
            eid, content = line.rstrip("\n").split(" ", 1)
            acks[content] = int(eid)
    return acks


def check_file(path, acks):
    """Integrity, then the acknowledged episodes that are missing (no store has the file open)."""
    with closing(sqlite3.connect(path)) as con:
        integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
        stored = dict(con.execute("SELECT content, id FROM episodes").fetchall())
    if integrity != "ok":
        sys.exit(f"integrity_check failed on {path}: {integrity}")
    lost = {c for c in acks if stored.get(c) != acks[c]}
    # The store must also open again and hold the same rows.
    with closing(kovra.Kovra(path)) as store:
        if store.status().episode_count != len(stored):
            sys.exit("episode count differs after reopening")
    return lost


def report(name, trials, acks, lost):
    print(f"{name}: trials={trials} acknowledged={acks} lost={lost}", flush=True)
    if lost:
        sys.exit(f"{name}: {lost} acknowledged episodes lost")


def opened(child):
    """Waits for the worker's "ready" line. Read a byte at a time from the pipe itself: a buffered
    readline could take acknowledgements past it that communicate() would then never see."""
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(child.stdout.fileno(), 1)
        if not byte:
            return False
        line += byte
    return line == b"ready\n"


def kill_during_work(directory, rng):
    trials_per_phase = 10 if LONG else 2
    for phase in ("ingest", "consolidate", "dream", "query"):
        total_acks = total_lost = 0
        for trial in range(trials_per_phase):
            path = os.path.join(directory, f"kill-{phase}-{trial}.db")
            child = spawn(path, phase, "k")
            # The kill is timed from the moment the store is open, so that it lands in the
            # middle of work however long the interpreter and the module take to start.
            if not opened(child):
                child.kill()
                sys.exit(f"worker failed to open its store: {child.communicate()[1]}")
            time.sleep(TIME_SCALE * rng.uniform(0.3, 1.5 if LONG else 0.8))
            child.send_signal(signal.SIGKILL)
            out, err = child.communicate()
            if child.returncode != -signal.SIGKILL:
                sys.exit(f"worker ended before the kill ({child.returncode}): {err}")
            acks = acknowledged(out)
            total_acks += len(acks)
            total_lost += len(check_file(path, acks))
        report(f"kill -9 during {phase}", trials_per_phase, total_acks, total_lost)


def writers_and_reader(directory):
    path = os.path.join(directory, "shared.db")
    kovra.Kovra(path).close()
    count = 300 if LONG else 60
    writers = [spawn(path, "count", tag, count) for tag in ("a", "b")]
    seen, last = 0, 0
    with closing(kovra.Kovra(path)) as reader:
        while any(w.poll() is None for w in writers):
            now = reader.status().episode_count
            if now < last:
                sys.exit("the reader saw the episode count go down")
            last = now
            reader.query(kovra.PyQuery("espresso", max_results=3))
            seen += 1
    acks = {}
    for w in writers:
        out, err = w.communicate()
        if w.returncode != 0:
            sys.exit(f"writer failed: {err}")
        acks.update(acknowledged(out))
    lost = check_file(path, acks)
    report(f"two writers and a reader ({seen} reads)", 2, len(acks), len(lost))
    if len(acks) != 2 * (count + 1):
        sys.exit("a writer acknowledged fewer episodes than it stored")


def slow_provider_beside_a_writer(directory):
    path = os.path.join(directory, "slow.db")
    with closing(kovra.Kovra(path)) as store:
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode(f"seed {i}", "user", "s", T0 + i))
    delay = 6.0 if LONG else 1.0
    consolidator = spawn(path, "consolidate", "slow", delay)
    writer = spawn(path, "count", "w", 40)
    out, err = writer.communicate(timeout=120 * TIME_SCALE)
    if writer.returncode != 0:
        sys.exit(f"the writer failed beside a slow provider: {err}")
    consolidator.send_signal(signal.SIGKILL)
    slow_out, _ = consolidator.communicate()
    acks = acknowledged(out)
    acks.update(acknowledged(slow_out))
    report(f"slow provider ({delay:g} s) beside a writer", 1, len(acks), len(check_file(path, acks)))


# ------------------------------------------------------------------ fuzzing

WORDS = ["espresso", "tea", "Lisbon", "dog", "ünïcode", "日本", "", " ", "a" * 300, "OR", "NOT", "\"", "*", "-"]
BAD_VALUES = [None, 1.5, -1, 2**70, "x\0y", "\ud800", b"bytes", [], {}, object(), float("nan"), True]
# What a bad argument may raise: the documented exception types, never another.
ALLOWED = (TypeError, ValueError, OverflowError, kovra.Error)


def text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 5)))


class Model:
    """What the store should hold: id -> (content, session, timestamp)."""

    def __init__(self):
        self.episodes = {}


def fuzz(rng):
    store = kovra.Kovra.in_memory()
    model = Model()
    calls = 0
    rounds = 40000 if LONG else 4000

    def expect_refusal(call):
        """Runs a call with an odd argument: it is refused with a documented
        exception, or accepted (a NUL inside a text is just text)."""
        try:
            return call()
        except ALLOWED:
            return None
        except BaseException as e:  # noqa: B036
            sys.exit(f"fuzz: unexpected {type(e).__name__}: {e}")

    def store_odd(content, role):
        eid = store.store_episode(kovra.PyNewEpisode(content, role, "s", T0))
        model.episodes[eid] = (content, "s", T0)
        return eid

    for _ in range(rounds):
        calls += 1
        op = rng.randrange(8)
        if op == 0:
            content, session, ts = text(rng) or "x", rng.choice(["s1", "s2", "s3"]), T0 + rng.randrange(1000)
            try:
                eid = store.store_episode(kovra.PyNewEpisode(content, rng.choice(["user", "assistant"]), session, ts))
            except kovra.InvalidInputError:
                continue
            model.episodes[eid] = (content, session, ts)
        elif op == 1:
            try:
                found = store.query(kovra.PyQuery(text(rng), max_results=rng.randrange(0, 20)))
            except kovra.InvalidInputError:
                continue
            for memory in found:
                if memory.node_type == "episode" and memory.node_id not in model.episodes:
                    sys.exit(f"fuzz: query returned episode {memory.node_id}, which the model lacks")
        elif op == 2:
            session = rng.choice(["s1", "s2", "s3"])
            got = [(e.id, e.content) for e in store.episodes_by_session(session)]
            want = sorted(((eid, c) for eid, (c, s, t) in model.episodes.items() if s == session),
                          key=lambda p: (model.episodes[p[0]][2], p[0]))
            if sorted(got) != sorted(want):
                sys.exit(f"fuzz: episodes_by_session({session}) disagrees with the model")
        elif op == 3:
            if store.status().episode_count != len(model.episodes):
                sys.exit(f"fuzz: status().episode_count {store.status().episode_count} disagrees with the model ({len(model.episodes)})")
        elif op == 4 and rng.random() < 0.05:
            cutoff = T0 + rng.randrange(1000)
            store.purge_by_age(cutoff)
            model.episodes = {k: v for k, v in model.episodes.items() if v[2] >= cutoff}
        elif op == 5:
            store.neighbors(rng.choice(["episode", "semantic"]), rng.randrange(-5, 50), rng.randrange(0, 2**32))
        elif op == 6:
            bad = rng.choice(BAD_VALUES)
            expect_refusal(rng.choice([
                lambda: store_odd(bad, "user"),
                lambda: store_odd("x", bad),
                lambda: store.query(kovra.PyQuery(bad)),
                lambda: store.query(kovra.PyQuery("x", max_results=bad)),
                lambda: store.neighbors("episode", bad, 1),
                lambda: store.neighbors(bad, 1, 1),
                lambda: store.episodes_by_session(bad),
                lambda: store.purge_by_age(bad),
                lambda: store.node_content(bad, 1),
            ]))
        else:
            store.knowledge()
            store.unconsolidated_episodes()
    print(f"fuzz: calls={calls} episodes_in_model={len(model.episodes)} mismatches=0", flush=True)


# ------------------------------------------------------ export and import

def exported_store(directory, episodes):
    """A file store with episodes, knowledge, links, vectors, a deletion and a consolidation; its export lines."""
    path = os.path.join(directory, f"exported-{episodes}.db")
    with closing(kovra.Kovra(path)) as store:
        for i in range(episodes):
            store.store_episode(kovra.PyNewEpisode(f"episode {i} espresso", "user", f"s{i % 3}", T0 + i,
                                                   embedding=[float(i % 7), 1.0, 0.5]))
        store.set_consolidation_provider(EXPORT_PROVIDER)
        store.consolidate()
        store.delete_episode(2)
        lines = io.StringIO()
        store.export(lines)
    return lines.getvalue().splitlines()


class ExportProvider:
    def extract_knowledge(self, episodes):
        return [type("N", (), {"content": "fact of " + e.content, "source_episodes": [e.id],
                               "embedding": [1.0, float(e.id % 5), 0.5]})() for e in episodes[::2]]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


class NodesWithoutVectors:
    """Proposes one fact per episode, without a vector: the embedder makes it."""

    def extract_knowledge(self, episodes):
        return [type("N", (), {"content": "fact of " + e.content, "source_episodes": [e.id]})() for e in episodes]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


EXPORT_PROVIDER = ExportProvider()
HOSTILE = [None, "pirate", "opinion", "planet", "", " ", -1, 2**63, 1e308, 1.5, [], {}, [None], [1.0] * 64,
           "x" * 102401, "[" * 5000, "{\"topics\": 3}", True]


def damage(lines, rng):
    """One damaged copy of an export, and whether it is cut short (which must never import)."""
    kind = rng.randrange(6)
    lines = list(lines)
    if kind == 0:
        return lines[:rng.randrange(1, len(lines))], True
    if kind == 1:
        del lines[rng.randrange(1, len(lines))]
    elif kind == 2:
        at = rng.randrange(1, len(lines))
        lines.insert(at, lines[rng.randrange(1, len(lines))])
    elif kind == 3:
        at = rng.randrange(1, len(lines))
        record = json.loads(lines[at])
        column = rng.choice(sorted(record))
        record[column] = rng.choice(HOSTILE)
        lines[at] = json.dumps(record)
    elif kind == 4:
        at = rng.randrange(1, len(lines))
        cut = rng.randrange(len(lines[at]))
        lines[at] = lines[at][:cut] + rng.choice(["[" * 200000, "\"", "}", "\\u0000", "é", ""]) + lines[at][cut:]
    else:
        a, b = rng.randrange(1, len(lines)), rng.randrange(1, len(lines))
        lines[a], lines[b] = lines[b], lines[a]
    return lines, False


def damaged_exports(directory, rng):
    lines = exported_store(directory, 30)
    whole = kovra.Kovra.in_memory()
    whole.import_from(lines)
    expected = whole.status()
    trials = 2000 if LONG else 300
    refused = imported = 0
    for _ in range(trials):
        damaged, cut = damage(lines, rng)
        store = kovra.Kovra.in_memory()
        try:
            store.import_from(damaged)
        except kovra.InvalidInputError:
            refused += 1
            if store.status().episode_count != 0 or store.status().link_count != 0:
                sys.exit("import: a refused file left rows behind")
            continue
        except BaseException as e:  # noqa: B036
            sys.exit(f"import: unexpected {type(e).__name__}: {e}")
        if cut:
            sys.exit(f"import: a file cut to {len(damaged)} of {len(lines)} lines was imported")
        imported += 1
        if store.status().episode_count > expected.episode_count:
            sys.exit("import: more episodes than the export holds")
        store.query(kovra.PyQuery("espresso"))  # what was accepted is usable
    print(f"damaged exports: trials={trials} refused={refused} imported={imported} crashes=0", flush=True)


IMPORTER = """
import sys
import kovra
store = kovra.Kovra(sys.argv[1])
print("ready", flush=True)
store.import_from(sys.argv[2])
print("imported", flush=True)
"""


def kill_during_import(directory, rng):
    lines = exported_store(directory, 4000 if LONG else 1500)
    source = os.path.join(directory, "export.jsonl")
    with open(source, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    whole = kovra.Kovra.in_memory()
    expected = whole.import_from(lines).episode_count
    trials = 10 if LONG else 3
    complete = empty = acknowledged_imports = 0
    for trial in range(trials):
        path = os.path.join(directory, f"import-{trial}.db")
        child = subprocess.Popen([sys.executable, "-c", IMPORTER, path, source], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        if not opened(child):
            child.kill()
            sys.exit(f"importer failed to open its store: {child.communicate()[1]}")
        time.sleep(TIME_SCALE * rng.uniform(0.0, 0.5))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate()
        acknowledged_imports += b"imported" in out
        with closing(sqlite3.connect(path)) as con:
            if con.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
                sys.exit(f"integrity_check failed after a kill during import: {path}")
        with closing(kovra.Kovra(path)) as store:
            count = store.status().episode_count
        if count == expected:
            complete += 1
        elif count == 0 and b"imported" not in out:
            empty += 1
        else:
            sys.exit(f"a killed import left {count} of {expected} episodes")
    report(f"kill -9 during import ({complete} complete, {empty} empty, {expected} episodes each)", trials,
           acknowledged_imports, 0)


def counted(store):
    status = store.status()
    return status.episode_count, status.semantic_node_count, status.embedding_count


class Interrupting:
    """An embedder that ends in `kind`, raised from inside it."""

    def __init__(self, kind):
        self.kind = kind

    def __call__(self, texts):
        raise self.kind("from the embedder")


def hostile_embedders(rng):
    """Every call that embeds, under embedders that raise, interrupt, return
    unusable vectors or call the store themselves: each call either succeeds
    or fails with the documented exception (an interrupt as itself), and a
    failed call changes nothing."""
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(NodesWithoutVectors())
    dim = 4
    good = lambda texts: [[1.0, rng.random(), 0.5, 0.25] for _ in texts]  # noqa: E731
    embedders = {
        "good": (good, None),
        "raises": (lambda texts: 1 / 0, kovra.ProviderError),
        "KeyboardInterrupt": (Interrupting(KeyboardInterrupt), KeyboardInterrupt),
        "SystemExit": (Interrupting(SystemExit), SystemExit),
        "NaN": (lambda texts: [[float("nan")] * dim for _ in texts], ValueError),
        "complex": (lambda texts: [[1 + 1j] * dim for _ in texts], TypeError),
        "too few": (lambda texts: [], ValueError),
        "other dimension": (lambda texts: [[1.0] * (dim + 1) for _ in texts], ValueError),
        "not vectors": (lambda texts: 42, TypeError),
        "uses the store": (lambda texts: (store.status(), good(texts))[1], None),
    }
    calls = {
        "store_episode": lambda: store.store_episode(kovra.PyNewEpisode("x " + text(rng), "user", "s", T0)),
        "store_episodes": lambda: store.store_episodes(
            [kovra.PyNewEpisode("x " + text(rng), "user", "s", T0 + i) for i in range(rng.randint(1, 4))]),
        "query": lambda: store.query(kovra.PyQuery("x " + text(rng))),
        "consolidate": lambda: store.consolidate(),
        "update_node": lambda: store.update_node(1, content="x " + text(rng)),
    }
    store.set_embedder(good)
    for i in range(5):
        store.store_episode(kovra.PyNewEpisode(f"seed {i}", "user", "s", T0 + i))
    store.store_episode(kovra.PyNewEpisode("seed", "user", "s", T0))
    tried = interrupts = 0
    for _ in range(2000 if LONG else 300):
        name, (embed, expected) = rng.choice(list(embedders.items()))
        call_name, call = rng.choice(list(calls.items()))
        store.set_embedder(embed)
        before = counted(store)
        tried += 1
        try:
            call()
        except (KeyboardInterrupt, SystemExit) as e:
            if type(e) is not expected:
                sys.exit(f"hostile embedders: {name} in {call_name} raised {type(e).__name__}")
            interrupts += 1
        except kovra.NotFoundError:
            pass  # update_node before consolidation made node 1
        except ALLOWED as e:
            if expected is None or not isinstance(e, expected):
                if not (call_name == "update_node" and expected is kovra.ProviderError):
                    sys.exit(f"hostile embedders: {name} in {call_name} raised {type(e).__name__}: {e}")
            after = counted(store)
            if after != before:
                sys.exit(f"hostile embedders: a failed {call_name} changed the store ({before} -> {after})")
        for value in (True, False):
            try:
                store.delete_episode(value)
                sys.exit("hostile embedders: delete_episode accepted a bool")
            except TypeError:
                pass
    print(f"hostile embedders: calls={tried} interrupts_propagated={interrupts} failed_calls_that_wrote=0",
          flush=True)


def main():
    seed = int(os.environ.get("KOVRA_STRESS_SEED", time.time()))
    rng = random.Random(seed)
    print(f"stress ({'long' if LONG else 'short'} form, seed {seed})", flush=True)
    with tempfile.TemporaryDirectory(prefix="kovra-stress-") as directory:
        kill_during_work(directory, rng)
        writers_and_reader(directory)
        slow_provider_beside_a_writer(directory)
        fuzz(rng)
        damaged_exports(directory, rng)
        kill_during_import(directory, rng)
        hostile_embedders(rng)


if __name__ == "__main__":
    main()
