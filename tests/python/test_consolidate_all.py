"""Draining the consolidation backlog: Kovra.consolidate_all and Kovra.backlog.

A rule provider turns each batch into one node citing it, so the nodes, the
batches and what is left can be checked against each other. Batches are
found from where the last one ended while nothing else changed the store;
the tests that change it in between (the same handle, or another handle on
the file) show that an episode stamped before the last batch is still found.
"""
import contextlib
import signal
import threading

import pytest

import kovra
from conftest import T0


class Node:
    def __init__(self, content, sources):
        self.content, self.source_episodes = content, sources
        self.node_type, self.confidence, self.embedding = "fact", 0.9, None


class OneNodePerBatch:
    """One node per batch, citing every episode of it; fails at batch number `fail_at` (1-based) when given."""

    def __init__(self, fail_at=None):
        self.batches = []
        self.fail_at = fail_at

    def extract_knowledge(self, episodes):
        self.batches.append([e.id for e in episodes])
        if len(self.batches) == self.fail_at:
            raise ValueError("the model is down")
        return [Node(f"batch {len(self.batches)}", [e.id for e in episodes])]


def turns(count, start=0, at=T0):
    return [kovra.PyNewEpisode(f"turn {start + n}", "user", "s1", at + start + n) for n in range(count)]


@pytest.fixture
def store():
    with contextlib.closing(kovra.Kovra.in_memory()) as opened:
        yield opened


@pytest.fixture
def draining(store):
    """205 waiting turns (twenty batches of ten and one of five) and the rule provider."""
    store.store_episodes(turns(205))
    provider = OneNodePerBatch()
    store.set_consolidation_provider(provider)
    return store, provider


def test_a_backlog_drains_in_one_call_with_progress_after_each_batch(draining):
    store, provider = draining
    assert store.backlog() == 205
    seen = []
    report = store.consolidate_all(progress=lambda done, remaining: seen.append((done, remaining)))
    assert seen == [(10 * n, 205 - 10 * n) for n in range(1, 21)] + [(205, 0)]
    assert (report.episodes_processed, report.nodes_created, report.links_created) == (205, 21, 205)
    assert store.backlog() == 0 and store.unconsolidated_episodes() == []
    # Oldest first, each episode offered once.
    assert [i for batch in provider.batches for i in batch] == list(range(1, 206))
    assert store.consolidate_all().episodes_processed == 0


def test_backlog_counts_what_unconsolidated_episodes_lists(store):
    store.store_episodes(turns(14))
    store.add_knowledge("cited", source_episodes=[2, 5])
    assert store.backlog() == len(store.unconsolidated_episodes()) == 12
    store.set_consolidation_provider(OneNodePerBatch())
    store.consolidate_all()
    # Fewer than a batch needs stay waiting.
    assert store.backlog() == len(store.unconsolidated_episodes()) == 2


@pytest.mark.parametrize("stop, raised, batches_kept", [
    ("progress raises", ValueError, 3),
    ("ctrl-c in progress", KeyboardInterrupt, 2),
    ("provider fails", kovra.ProviderError, 4),
], ids=lambda v: v if isinstance(v, str) else None)
def test_a_stopped_run_raises_after_its_last_batch_is_committed(draining, stop, raised, batches_kept):
    store, provider = draining

    def progress(done, remaining):
        if stop == "progress raises" and done == 30:
            raise ValueError("enough")
        if stop == "ctrl-c in progress" and done == 20:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    if stop == "provider fails":
        provider.fail_at = 5
    with pytest.raises(raised):
        store.consolidate_all(progress=progress)
    # What was done stays done: the committed batches, and nothing of the failed one.
    assert store.backlog() == 205 - 10 * batches_kept
    assert sorted(n.content for n in store.knowledge()) == [f"batch {n}" for n in range(1, batches_kept + 1)]
    assert store.consolidate_all().episodes_processed == 205 - 10 * batches_kept


def test_max_seconds_zero_runs_one_batch_and_a_provider_that_extracts_nothing_runs_one(store):
    store.store_episodes(turns(40))
    assert store.consolidate_all().episodes_processed == 10   # no provider: counted, left waiting
    assert store.backlog() == 40
    store.set_consolidation_provider(OneNodePerBatch())
    assert store.consolidate_all(max_seconds=0).episodes_processed == 10
    assert store.consolidate_all(max_seconds=0.0).episodes_processed == 10
    assert store.backlog() == 20


@pytest.mark.parametrize("kwargs, error, text", [
    ({"progress": 3}, TypeError, "progress"),
    ({"max_seconds": -1}, ValueError, "max_seconds"),
    ({"max_seconds": float("nan")}, ValueError, "max_seconds"),
    ({"max_seconds": "1"}, TypeError, "max_seconds"),
    ({"limit": 1}, TypeError, "limit"),
])
def test_bad_arguments_are_refused_before_any_batch(draining, kwargs, error, text):
    store, provider = draining
    with pytest.raises(error, match=text):
        store.consolidate_all(**kwargs)
    with pytest.raises(TypeError):
        store.consolidate_all(None)   # keyword-only
    assert provider.batches == [] and store.backlog() == 205


@pytest.mark.parametrize("writer", ["same handle", "other handle"])
def test_an_episode_stamped_before_the_last_batch_is_still_found(tmp_path, writer):
    path = str(tmp_path / "s.db")
    with contextlib.closing(kovra.Kovra(path)) as store, contextlib.closing(kovra.Kovra(path)) as other:
        store.store_episodes(turns(30, at=T0 + 1000))
        provider = OneNodePerBatch()
        store.set_consolidation_provider(provider)
        store.consolidate()
        store.consolidate()
        late = (store if writer == "same handle" else other).store_episodes(turns(3, at=T0))
        store.consolidate()
        # The backdated turns are the oldest waiting: they come first, before the rest of the backlog.
        assert provider.batches[2][:3] == late
        assert store.consolidate_all().episodes_processed == 3
        assert store.backlog() == 0
