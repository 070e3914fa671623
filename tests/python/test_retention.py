"""The retention policy: stored in the file, applied by forget() and dream()
through the one delete cascade, and without a policy exactly the forgetting
of before."""

import datetime
import subprocess
import sys
import time

import pytest

import kovra
from stored_rows import rows, run_sql

NOW = int(time.time())
DAY = 86400
EMPTY = {"max_age": None, "max_episodes": None, "max_knowledge": None, "keep_retrieved_within": None,
         "max_tombstone_age": None}


class Node:
    def __init__(self, content, source, confidence):
        self.content, self.node_type, self.confidence = content, "fact", confidence
        self.source_episodes, self.embedding = [source], None


class Provider:
    """One node per episode; its confidence is the episode's position in the batch over ten."""

    def extract_knowledge(self, episodes):
        return [Node(f"Noted {e.content}", e.id, (n + 1) / 10) for n, e in enumerate(episodes)]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def episode(text, age_days, session="s"):
    return kovra.PyNewEpisode(text, "user", session, NOW - int(age_days * DAY))


def store_with(tmp_path, ages, consolidated=True):
    """Episodes "e0", "e1", ... of the given ages in days, consolidated (nodes of rising confidence)."""
    store = kovra.Kovra(str(tmp_path / "store.db"))
    store.store_episodes([episode(f"e{n}", age) for n, age in enumerate(ages)])
    if consolidated:
        store.set_consolidation_provider(Provider())
        while store.consolidate().episodes_processed:
            pass
        store.set_consolidation_provider(NoProvider())
    return store


class NoProvider:
    """Stands for an installed provider that has nothing left to say."""

    def extract_knowledge(self, episodes):
        return []

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def kept_episodes(store):
    return sorted(e.content for e in store.episodes_by_session("s"))


def test_without_a_policy_forgetting_is_as_before(tmp_path):
    store = store_with(tmp_path, [400, 300, 1])
    assert store.retention() == EMPTY
    report = store.forget()
    assert (report.episodes_expired, report.nodes_expired) == (0, 0)
    assert repr(report) == f"ForgettingReport(nodes_decayed={report.nodes_decayed}, nodes_archived=0)"
    assert kept_episodes(store) == ["e0", "e1", "e2"]


# (ages in days, policy, episodes kept, nodes expired)
CASES = {
    "max_age": ([400, 300, 1, 0], {"max_age": 30 * DAY}, ["e2", "e3"], 0),
    "max_age_as_timedelta": ([400, 300, 1, 0], {"max_age": datetime.timedelta(days=30)}, ["e2", "e3"], 0),
    "max_episodes_oldest_first": ([5, 400, 1, 300], {"max_episodes": 2}, ["e0", "e2"], 0),
    "max_episodes_not_reached": ([5, 400, 2], {"max_episodes": 3}, ["e0", "e1", "e2"], 0),
    "max_knowledge_weakest_first": ([3, 2, 1], {"max_knowledge": 1}, ["e0", "e1", "e2"], 2),
    "all_three": ([400, 3, 2, 1], {"max_age": 30 * DAY, "max_episodes": 2, "max_knowledge": 3}, ["e2", "e3"], 1),
}


@pytest.mark.parametrize("case", CASES)
def test_a_policy_expires_what_it_names(tmp_path, case):
    ages, policy, kept, nodes_expired = CASES[case]
    store = store_with(tmp_path, ages)
    store.set_retention(**policy)
    report = store.forget()
    assert kept_episodes(store) == kept
    assert (report.episodes_expired, report.nodes_expired) == (len(ages) - len(kept), nodes_expired)
    if case == "max_knowledge_weakest_first":   # the most confident node stays
        assert [store.get_node(n) is not None for n in (1, 2, 3)] == [False, False, True]
    store.close()
    reasons = rows(str(tmp_path / "store.db"), "SELECT DISTINCT reason FROM tombstones")
    assert reasons == ([("retention",)] if len(kept) < len(ages) or nodes_expired else [])


def test_recently_retrieved_memories_are_spared(tmp_path):
    store = store_with(tmp_path, [400, 300, 1])
    store.query(kovra.PyQuery("e0"))
    store.set_retention(max_age=30 * DAY, max_knowledge=0, keep_retrieved_within=DAY)
    report = store.forget()
    assert kept_episodes(store) == ["e0", "e2"]
    assert report.episodes_expired == 1


@pytest.mark.parametrize("provider, kept", [
    ("installed", ["e0", "e1", "e2"]),   # never expired before a provider has seen them
    ("none", ["e1", "e2"]),              # with none: only once older than twice max_age
])
def test_unconsolidated_episodes_wait_for_a_provider(tmp_path, provider, kept):
    store = store_with(tmp_path, [100, 40, 1], consolidated=False)
    if provider == "installed":
        store.set_consolidation_provider(NoProvider())
    store.set_retention(max_age=30 * DAY, max_episodes=1)
    store.forget()
    assert kept_episodes(store) == kept


def test_dream_applies_the_policy_and_reports_it(tmp_path):
    store = store_with(tmp_path, [400, 1, 2])
    store.set_retention(max_age=30 * DAY)
    report = store.dream()
    assert report.forgetting.episodes_expired == 1
    assert "episodes_expired=1)" in repr(report.forgetting) and "nodes_expired" not in repr(report.forgetting)
    assert kept_episodes(store) == ["e1", "e2"]


def test_the_policy_is_kept_in_the_file_for_every_process(tmp_path):
    store = store_with(tmp_path, [1])
    store.set_retention(max_age=datetime.timedelta(days=30, seconds=1.5), max_knowledge=100)
    expected = dict(EMPTY, max_age=30 * DAY + 1, max_knowledge=100)
    assert store.retention() == expected
    store.close()
    code = f"import kovra; print(kovra.Kovra({str(tmp_path / 'store.db')!r}).retention())"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.stdout.strip() == repr(expected), child.stderr
    store = kovra.Kovra(str(tmp_path / "store.db"))
    store.set_retention()
    assert store.retention() == EMPTY


def test_tombstones_past_their_age_go_and_newer_ones_stay(tmp_path):
    path = str(tmp_path / "store.db")
    store = store_with(tmp_path, [3, 2, 1], consolidated=False)
    for episode_id in (1, 2, 3):
        store.delete_episode(episode_id)
    store.close()
    run_sql(path, f"UPDATE tombstones SET deleted_at = {NOW - 40 * DAY} WHERE node_id IN (1, 2)")
    store = kovra.Kovra(path)
    assert store.forget().tombstones_expired == 0          # no policy: kept for good
    store.set_retention(max_tombstone_age=datetime.timedelta(days=30))
    assert store.retention() == dict(EMPTY, max_tombstone_age=30 * DAY)
    report = store.forget()
    assert report.tombstones_expired == 2 and repr(report).endswith(", tombstones_expired=2)")
    store.close()
    assert rows(path, "SELECT node_type, node_id FROM tombstones") == [("episode", 3)]


def test_a_policy_table_from_before_the_tombstone_limit_reads_and_takes_it(tmp_path):
    path = str(tmp_path / "store.db")
    store = store_with(tmp_path, [1], consolidated=False)
    store.set_retention(max_episodes=10)
    store.close()
    run_sql(path, """
        CREATE TABLE old_policy AS SELECT id, max_age, max_episodes, max_knowledge, keep_retrieved_within,
                                          updated_at FROM retention_policy;
        DROP TABLE retention_policy;
        CREATE TABLE retention_policy (id INTEGER PRIMARY KEY CHECK (id = 1), max_age INTEGER,
            max_episodes INTEGER, max_knowledge INTEGER, keep_retrieved_within INTEGER,
            updated_at INTEGER NOT NULL);
        INSERT INTO retention_policy SELECT * FROM old_policy;
        DROP TABLE old_policy;""")
    store = kovra.Kovra(path)
    assert store.retention() == dict(EMPTY, max_episodes=10)
    store.set_retention(max_episodes=10, max_tombstone_age=5)
    assert store.retention() == dict(EMPTY, max_episodes=10, max_tombstone_age=5)
    store.close()
    code = f"import kovra; print(kovra.Kovra({path!r}, read_only=True).retention()['max_tombstone_age'])"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.stdout.strip() == "5", child.stderr


@pytest.mark.parametrize("arguments, error", [
    ({"max_age": -1}, ValueError),
    ({"max_episodes": -5}, ValueError),
    ({"keep_retrieved_within": datetime.timedelta(days=-1)}, ValueError),
    ({"max_knowledge": "10"}, TypeError),
    ({"max_age": 1.5}, TypeError),
    ({"max_tombstone_age": -1}, ValueError),
    # A positive duration shorter than a second would be stored as no age at all.
    ({"max_age": datetime.timedelta(microseconds=1)}, ValueError),
    ({"max_tombstone_age": datetime.timedelta(seconds=0.999)}, ValueError),
    ({"max_age": True}, TypeError),
    ({"max_episodes": True}, TypeError),
    ({"keep_retrieved_within": False}, TypeError),
])
def test_a_policy_out_of_range_is_refused_and_nothing_is_stored(tmp_path, arguments, error):
    store = store_with(tmp_path, [1], consolidated=False)
    with pytest.raises(error):
        store.set_retention(**arguments)
    assert store.retention() == EMPTY
    with pytest.raises(TypeError):
        store.set_retention(30)
