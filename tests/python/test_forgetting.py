"""Forgotten means gone: after every kind of delete, the deleted words are in
no byte of the store's files once it is closed (database, -wal, -shm; for an
encrypted store, in none of its pages decrypted), while what was kept stays;
and where nothing should change, the file stays bit-identical."""

import hashlib
import time

import pytest

import kovra
from file_bytes import decrypted_bytes, holding, raw_bytes, store_files
from stored_rows import rows, run_sql

KEY = "correct horse battery staple"
NOW = int(time.time())
DAY = 86400
# Words no other text of the store shares; FTS5 keeps a term's prefix shared
# with its neighbour only once, so the tests look for their endings as well.
EPISODE_SECRET, NODE_SECRET, PREFERENCE_SECRET = "qjxvortk", "zbrumfel", "wexplody"
SECRETS = [EPISODE_SECRET, NODE_SECRET, EPISODE_SECRET[2:], NODE_SECRET[2:], PREFERENCE_SECRET,
           PREFERENCE_SECRET[2:]]
KEPT = "espresso"
FILLER = ["espresso in the morning", "rain over Lisbon", "piano practice", "ramen for lunch", "a long run"]


class Node:
    def __init__(self, content, sources, confidence=0.8):
        self.content, self.node_type, self.confidence = content, "fact", confidence
        self.source_episodes, self.embedding = sources, None


class Impression:
    def __init__(self, observation):
        self.observation, self.domain, self.valence = observation, "health", -0.5


class Provider:
    """A node per everyday episode, and a private fact per private one, the least certain;
    impressions enough for a private preference."""

    def extract_knowledge(self, episodes):
        everyday = [e for e in episodes if EPISODE_SECRET not in e.content]
        private = [e for e in episodes if EPISODE_SECRET in e.content]
        return ([Node(f"Talked about {e.content}", [e.id]) for e in everyday] +
                [Node(f"Maya's diagnosis is {NODE_SECRET}", [e.id], confidence=0.05) for e in private])

    def extract_impressions(self, interaction):
        return [Impression(f"avoids {PREFERENCE_SECRET}")] * 5

    def detect_contradiction(self, a, b):
        return False


def open_store(path, key):
    return kovra.Kovra.open_encrypted(str(path), key) if key else kovra.Kovra(str(path))


def build(path, key, private=1):
    """Five everyday episodes of today and `private` old private ones, all consolidated, and a private
    preference."""
    store = open_store(path, key)
    store.set_consolidation_provider(Provider())
    for n, text in enumerate(FILLER):
        store.store_episode(kovra.PyNewEpisode(f"I talked about {text}", "user", "daily", NOW - 60 + n))
    store.store_episodes([kovra.PyNewEpisode(f"My passport number is {EPISODE_SECRET}, note {n}",
                                             "user", "private", NOW - 400 * DAY + n) for n in range(private)])
    processed = 0
    while batch := store.consolidate().episodes_processed:
        processed += batch
    assert processed == len(FILLER) + private
    assert store.observe(kovra.PyInteraction("no more of that", "user", "daily", NOW)).preferences_crystallized == 1
    store.close()


def visible_bytes(path, key):
    return decrypted_bytes(path, key) if key else raw_bytes(path)


def secret_node_id(store):
    ids = [n for n in range(1, 20) if (node := store.get_node(n)) is not None and NODE_SECRET in node.content]
    assert len(ids) == 1
    return ids[0]


def secret_episode_id(store):
    return store.episodes_by_session("private")[0].id


# Every way a store deletes what it holds, with the secret it must take away,
# and whether it deletes all the private records at once: a deletion of most
# of a table's rows takes the bulk path (the full-text indexes rewritten
# rather than cut document by document), so those run on a store of many
# private records as well.
DELETES = {
    "delete_episode": (EPISODE_SECRET, lambda s: s.delete_episode(secret_episode_id(s)), False),
    "forget_session": (EPISODE_SECRET, lambda s: s.forget_session("private"), True),
    "purge_by_age": (EPISODE_SECRET, lambda s: s.purge_by_age(NOW - DAY), True),
    "purge_everything": (EPISODE_SECRET, lambda s: s.purge_by_weakness(0.0), True),
    "delete_node": (NODE_SECRET, lambda s: s.delete_node(secret_node_id(s)), False),
    "delete_preference": (PREFERENCE_SECRET, lambda s: s.delete_preference(s.preferences()[0].id), False),
    "update_node": (NODE_SECRET, lambda s: s.update_node(secret_node_id(s), content="Maya's diagnosis is private"),
                    False),
    "retention_max_age": (EPISODE_SECRET, lambda s: (s.set_retention(max_age=30 * DAY), s.forget()), True),
    "retention_max_episodes": (EPISODE_SECRET, lambda s: (s.set_retention(max_episodes=len(FILLER)), s.forget()),
                               True),
    "retention_max_knowledge": (NODE_SECRET, lambda s: (s.set_retention(max_knowledge=len(FILLER)), s.forget()),
                                True),
}
MANY = 100   # private episodes (and nodes) of the bulk cases
SIZES = [(kind, 1) for kind in DELETES] + [(kind, MANY) for kind, (_, _, bulk) in DELETES.items() if bulk]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
@pytest.mark.parametrize("kind, private", SIZES, ids=[f"{kind}-{n}" for kind, n in SIZES])
def test_deleted_words_leave_no_bytes(tmp_path, kind, private, key):
    if key:
        pytest.importorskip("cryptography")
    path = tmp_path / "store.db"
    build(path, key, private)
    secret, delete, _ = DELETES[kind]
    before = visible_bytes(path, key)
    assert secret in holding(before, [secret])["db"], "the test must see the words before the delete"

    store = open_store(path, key)
    delete(store)
    store.close()

    after = visible_bytes(path, key)
    assert holding(after, [secret, secret[2:]]) == {}
    if kind != "purge_everything":
        assert KEPT in holding(after, [KEPT]).get("db", [])
    if key:   # and the encrypted file never shows any of it
        assert holding(raw_bytes(path), SECRETS + [KEPT]) == {}
    else:     # and the next deletes are as thorough
        assert set(rows(str(path), "SELECT v FROM episodes_fts_config WHERE k = 'secure-delete' UNION ALL "
                                   "SELECT v FROM semantic_words_fts_config WHERE k = 'secure-delete'")) == {(1,)}


def test_every_full_text_index_deletes_securely(tmp_path):
    path = tmp_path / "store.db"
    build(path, None)
    indexes = [name for (name,) in rows(str(path), "SELECT name FROM sqlite_master WHERE sql LIKE '%USING fts5%'")]
    assert len(indexes) >= 4
    for index in indexes:
        assert rows(str(path), f"SELECT v FROM {index}_config WHERE k = 'secure-delete'") == [(1,)], index


def digest(path):
    return {name: hashlib.sha256(f.read_bytes()).hexdigest() for name, f in store_files(path).items()}


def test_an_older_file_gets_secure_delete_once_and_is_not_written_again(tmp_path):
    path = tmp_path / "store.db"
    build(path, None)
    run_sql(str(path), "DELETE FROM episodes_fts_config WHERE k = 'secure-delete';"
                       "DELETE FROM semantic_words_fts_config WHERE k = 'secure-delete';")
    open_store(path, None).close()
    assert rows(str(path), "SELECT v FROM episodes_fts_config WHERE k = 'secure-delete'") == [(1,)]
    assert rows(str(path), "SELECT v FROM semantic_words_fts_config WHERE k = 'secure-delete'") == [(1,)]
    settled = digest(path)
    open_store(path, None).close()
    assert digest(path) == settled


# What must leave the file untouched: opening and closing, reading, and the
# retention calls that change nothing.
UNCHANGING = {
    "open_and_close": lambda s: None,
    "read": lambda s: (s.status(), s.retention(), s.get_node(1), s.categories()),
    "no_policy_removed": lambda s: s.set_retention(),
}


@pytest.mark.parametrize("action", UNCHANGING)
def test_what_changes_nothing_leaves_the_file_bit_identical(tmp_path, action):
    path = tmp_path / "store.db"
    build(path, None)
    before = digest(path)
    store = open_store(path, None)
    UNCHANGING[action](store)
    store.close()
    assert digest(path) == before


def seed_category(path, prototype_content):
    """A category labelled from its prototype (node 6, the private fact), with one other member."""
    run_sql(str(path), f"""
        INSERT INTO categories (id, label, prototype_node_id, member_count, created_at, last_updated, stability)
            VALUES (1, '{prototype_content}', 6, 2, 1, 1, 0.5);
        UPDATE semantic_nodes SET category_id = 1 WHERE id IN (1, 6);""")


# Every way a category's prototype loses its words, and the label it must take.
LABEL_SOURCES = {
    "prototype_deleted": (lambda s: s.delete_node(6), "Talked about I"),
    "prototype_expired": (lambda s: (s.set_retention(max_knowledge=len(FILLER)), s.forget()), "Talked about I"),
    "prototype_rewritten": (lambda s: s.update_node(6, content="Maya is well today"), "Maya is well"),
}


@pytest.mark.parametrize("source", LABEL_SOURCES)
def test_a_category_label_follows_its_prototype(tmp_path, source):
    path = tmp_path / "store.db"
    build(path, None)
    store = open_store(path, None)
    assert NODE_SECRET in store.get_node(6).content
    store.close()
    seed_category(path, f"Maya''s diagnosis is {NODE_SECRET}")
    change, label = LABEL_SOURCES[source]
    store = open_store(path, None)
    change(store)
    assert [c.label for c in store.categories()] == [label]
    store.close()
    assert holding(raw_bytes(path), [NODE_SECRET, NODE_SECRET[2:]]) == {}


def test_without_secure_delete_the_words_stay_until_it_is_on_again(tmp_path):
    path = tmp_path / "store.db"
    build(path, None)
    store = kovra.Kovra(str(path), secure_delete=False)
    store.forget_session("private")
    store.close()
    assert rows(str(path), "SELECT v FROM episodes_fts_config WHERE k = 'secure-delete'") == [(0,)]
    assert EPISODE_SECRET in holding(raw_bytes(path), [EPISODE_SECRET])["db"]
    open_store(path, None).close()
    assert rows(str(path), "SELECT v FROM episodes_fts_config WHERE k = 'secure-delete'") == [(1,)]
