"""Ctrl-C during a long call, end to end: a SIGINT sent from another thread
while the call runs stops it with KeyboardInterrupt, whether the signal lands
while the core works with the interpreter lock released (the core's interrupt
check runs the signal handlers) or while a provider's Python code runs; the
store is left exactly as it was and keeps working.

Nothing here depends on timing. Another process holds the database's write
lock until the signal has been sent, so the call cannot commit before it;
the sending thread learns that the call is inside the store from the provider
(an answer taken from a queue by C code, so no Python code of the main thread
runs between the answer and the end of the call) or from an event set just
before the call.
"""
import _thread
import os
import queue
import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
from contextlib import closing

import pytest

import kovra
from conftest import T0

DIMENSIONS = 16

# Another process that takes the write lock, says so, and lets go on a line from stdin.
LOCK_HOLDER = textwrap.dedent("""
    import sqlite3, sys
    con = sqlite3.connect(sys.argv[1], isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    sys.stdin.readline()
    con.execute("ROLLBACK")
""")

SENDERS = {
    # a real signal, as the terminal sends it (to the main thread, where Python handles signals)
    "pthread_kill": lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT),
    # the interpreter's own simulation of one
    "interrupt_main": _thread.interrupt_main,
}


class Node:
    def __init__(self, content, embedding, sources):
        self.content, self.embedding, self.source_episodes = content, embedding, sources
        self.node_type, self.confidence = "fact", 0.9


def clustered_nodes(sources, centres=6, per_centre=6, seed=3):
    """Nodes around a few centres, close enough that transformation merges some and forms categories."""
    rng = random.Random(seed)
    nodes = []
    for c in range(centres):
        centre = [rng.gauss(0, 1) for _ in range(DIMENSIONS)]
        for k in range(per_centre):
            nodes.append(Node(f"topic {c} note {k}", [x + rng.gauss(0, 0.25) for x in centre], sources))
    return nodes


class Answering:
    """A provider whose extract_knowledge is `answer`."""

    def __init__(self, answer):
        self.extract_knowledge = answer


def snapshot(path):
    """Every row of every table, read while no store has the file open. The full-text indexes are read
    through their shadow tables: this SQLite may be too old to read an index kept with secure-delete."""
    with closing(sqlite3.connect(path)) as con:
        tables = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'"
                                            " AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name")]
        return {t: sorted(map(repr, con.execute(f'SELECT * FROM "{t}"'))) for t in tables}


@pytest.fixture
def default_handler():
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


class LockHolder:
    """The write lock, held by another process until `release()`."""

    def __init__(self, path):
        self.child = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "locked\n"

    def release(self):
        if not self.child.stdin.closed:
            self.child.stdin.close()  # the child reads an empty line and lets go

    def close(self):
        self.release()
        assert self.child.wait(timeout=60) == 0


def episodes_stored(path, count=4):
    with closing(kovra.Kovra(path)) as store:
        return [store.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s1", T0 + i)) for i in range(count)]


def nodes_consolidated(path):
    ids = episodes_stored(path)
    with closing(kovra.Kovra(path)) as store:
        store.set_consolidation_provider(Answering(lambda episodes: clustered_nodes(ids)))
        store.consolidate()


def interrupted(path, sender, setup, call):
    """Runs `call(store)` while another thread sends SIGINT once the call is inside the store: `setup(store)`
    gives a function that waits for that and returns what to do once the signal is sent. The write lock stays
    with another process until then. Returns what the call raised."""
    store = kovra.Kovra(path)
    inside = setup(store)
    holder = LockHolder(path)

    def interrupt():
        then = inside()
        SENDERS[sender]()
        if then is not None:
            then()
        holder.release()

    thread = threading.Thread(target=interrupt)
    try:
        thread.start()
        with pytest.raises(KeyboardInterrupt) as raised:
            call(store)
        thread.join()
    finally:
        holder.close()
    store.status()  # still usable after the interrupt, in this process
    store.close()
    return raised


def provider_answers_from_a_queue(store):
    """The answer is taken by SimpleQueue.get, which is C: once the queue is empty, the main thread runs no
    more Python code until the call ends, so the signal can only be noticed by the core's check."""
    answers = queue.SimpleQueue()
    answers.put(clustered_nodes([1, 2, 3, 4]))
    store.set_consolidation_provider(Answering(answers.get))

    def inside():
        while not answers.empty():
            threading.Event().wait(0.001)
    return inside


def provider_waits_for_the_signal(store):
    """The signal lands while the provider's own Python code runs (waiting on an event)."""
    entered, go_on = threading.Event(), threading.Event()

    def answer(episodes):
        entered.set()
        go_on.wait()  # a real SIGINT interrupts this wait; a simulated one is seen just after it
        return clustered_nodes([e.id for e in episodes])

    store.set_consolidation_provider(Answering(answer))

    def inside():
        entered.wait()
        return go_on.set
    return inside


CALLS = {
    # name: (the data planted first, readiness of the call, the call, the uninterrupted call's proof of work)
    "consolidate, signal in the core": (episodes_stored, provider_answers_from_a_queue,
                                        lambda s: s.consolidate(), lambda r: r.nodes_created > 0),
    "consolidate, signal in the provider": (episodes_stored, provider_waits_for_the_signal,
                                            lambda s: s.consolidate(), lambda r: r.nodes_created > 0),
    "transform": (nodes_consolidated, None, lambda s: s.transform(),
                  lambda r: r.duplicates_merged > 0 and r.categories_discovered > 0),
}


@pytest.mark.parametrize("sender", sorted(SENDERS))
@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_the_call_and_leaves_the_store_as_it_was(tmp_path, default_handler, name, sender):
    plant, readiness, call, did_work = CALLS[name]
    path = str(tmp_path / "store.db")
    plant(path)
    before = snapshot(path)

    if readiness is None:
        # No callback inside the call: the event is set just before it. Were the signal to arrive before the
        # call starts, it would still raise KeyboardInterrupt and change nothing.
        calling = threading.Event()

        def setup(store):
            def inside():
                calling.wait()
            return inside

        def run(store):
            calling.set()
            return call(store)
    else:
        setup, run = readiness, call

    raised = interrupted(path, sender, setup, run)
    assert raised.value.__context__ is None
    assert snapshot(path) == before

    # The interrupted work was real: the same call, uninterrupted, changes the store.
    with closing(kovra.Kovra(path)) as store:
        store.set_consolidation_provider(Answering(lambda episodes: clustered_nodes([e.id for e in episodes])))
        assert did_work(call(store))
    assert snapshot(path) != before
    with closing(sqlite3.connect(path)) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_ctrl_c_in_one_process_does_not_block_another(tmp_path, default_handler):
    """After an interrupted consolidation, another process writes at once: no lock is left behind."""
    path = str(tmp_path / "store.db")
    episodes_stored(path)
    interrupted(path, "pthread_kill", provider_answers_from_a_queue, lambda s: s.consolidate())
    with closing(kovra.Kovra(path)) as store:
        other = subprocess.run(
            [sys.executable, "-c", textwrap.dedent("""
                import sys, kovra
                s = kovra.Kovra(sys.argv[1])
                print(s.store_episode(kovra.PyNewEpisode("from another process", "user", "s2", 1)))
            """), path],
            capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert other.returncode == 0, other.stderr
        assert other.stdout == "5\n"
        assert store.status().episode_count == 5
