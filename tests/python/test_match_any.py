"""Matching any word of a natural-language question: stop words, stemming,
knowledge and preferences found by their words, and the word indexes that
files made by the previous schema get on opening and that a reader of that
schema keeps in step."""

import subprocess
import sys
import textwrap

import pytest

import kovra
from stored_rows import rows, run_sql

WORD_TABLES = ("episodes_words_fts", "semantic_words_fts", "preferences_words_fts")
WORD_TRIGGERS = [f"{prefix}_words_{suffix}" for prefix in ("episodes", "semantic", "preferences")
                 for suffix in ("ai", "ad", "au")]

TURNS = [
    "I'm a data engineer at a logistics company called Tidewave.",   # 1
    "My dog Biscuit needs two walks a day.",                         # 2
    "I'm training for the Lisbon half marathon.",                     # 3
    "She lives in Porto.",                                            # 4
]


def ep(content, i):
    # A session each: the turns are no conversation, so none is found as another's context.
    return kovra.PyNewEpisode(content, "user", f"s{i}", 1000 + i)


@pytest.fixture
def store():
    s = kovra.Kovra.in_memory()
    for i, t in enumerate(TURNS):
        s.store_episode(ep(t, i))
    return s


def first_ids(store, text, n=1, **kwargs):
    return [h.node_id for h in store.query(kovra.PyQuery(text, n, match="any", **kwargs))]


@pytest.mark.parametrize(
    "question, expected, all_words_finds",
    [
        ("What does the user do for work? Is she an engineer?", 1, False),
        ("what's the dog's name?", 2, False),
        ("How is the marathon training going?", 3, False),
        ("who lives where", 4, False),        # stemmed: lives ~ live; "who", "where" dropped
        ("Tidewave!!!", 1, True),             # punctuation is no operator
        ("NOT Biscuit OR", 2, False),         # operator words are quoted, not obeyed
    ],
)
def test_any_word_finds_what_all_words_cannot(store, question, expected, all_words_finds):
    assert first_ids(store, question) == [expected]
    assert bool(store.query(kovra.PyQuery(question, 1))) == all_words_finds


def test_only_stop_words_are_kept(store):
    assert first_ids(store, "she", 4) == [4]


def test_scores_and_channel(store):
    hits = store.query(kovra.PyQuery("dog walks marathon", 4, match="any"))
    assert {h.node_id for h in hits} == {2, 3}
    assert hits[0].node_id == 2 and hits[0].bm25_score == 1.0 and hits[0].channels == ("full_text",)


def test_an_earlier_answer_does_not_crowd_out_the_word_matches():
    # Answering a question links its results to one another; a later question
    # reaches those links through its best match (the graph channel).
    s = kovra.Kovra.in_memory()
    for i, t in enumerate(("Biscuit the beagle turned three.", "The orchestra concert is on Friday.",
                           "Biscuit sleeps all day.")):
        s.store_episode(kovra.PyNewEpisode(t, "user", f"s{i}", 1000))  # no turn is another's context

    def ask(text, **kwargs):
        return [(h.node_id, h.channels) for h in s.query(kovra.PyQuery(text, 3, now=1000, **kwargs))]

    assert ask("Is the beagle going to the concert?", match="any") == [(1, ("full_text",)), (2, ("full_text",))]
    # Fused by rank (the default), the concert turn, linked to the beagle turn,
    # ties with the best match and passes the other turn about Biscuit.
    by_rank = [(3, ("full_text",)), (2, ("graph",)), (1, ("full_text",))]
    assert ask("Biscuit") == by_rank
    # Fused by score, a linked turn counts for less than a word match.
    assert ask("Biscuit", match="any") == [(3, ("full_text",)), (1, ("full_text",)), (2, ("graph",))]
    assert ask("Biscuit") == by_rank


def seed_knowledge(path):
    run_sql(path, """
        INSERT INTO semantic_nodes (id, content, node_type, confidence, created_at, last_corroborated)
            VALUES (1, 'Maya has a beagle called Biscuit', 'fact', 0.9, 10, 10),
                   (2, 'Old fact about Biscuit', 'fact', 0.9, 5, 5);
        UPDATE semantic_nodes SET superseded_by = 1 WHERE id = 2;
        INSERT INTO preferences (id, domain, preference, first_observed, last_reinforced)
            VALUES (1, 'food', 'vegetarian dinners', 20, 20);
    """)


def test_knowledge_and_preferences_found_by_their_words(tmp_path):
    path = str(tmp_path / "store.db")
    s = kovra.Kovra(path)
    s.store_episode(ep("The weather is nice", 0))
    del s
    seed_knowledge(path)
    s = kovra.Kovra(path)
    hits = s.query(kovra.PyQuery("Which breed is Biscuit?", 5, match="any"))
    assert [(h.node_type, h.node_id) for h in hits] == [("semantic", 1)]
    hits = s.query(kovra.PyQuery("what does she eat for dinner", 5, match="any"))
    assert [(h.node_type, h.content) for h in hits] == [("preference", "preference: food: vegetarian dinners")]
    assert s.query(kovra.PyQuery("Biscuit", 5)) == []  # the default searches episodes only
    assert first_ids(s, "Biscuit dinner", 5, kinds=["preference"]) == [1]
    assert first_ids(s, "Biscuit dinner", 5, session_id="s1") == []  # knowledge belongs to no session


def drop_word_indexes(path):
    run_sql(path, "".join(f"DROP TRIGGER {t};" for t in WORD_TRIGGERS) +
            "".join(f"DROP TABLE {t};" for t in WORD_TABLES))


def stored_file(path, *, word_indexes=True):
    """A file holding the turns and the seeded knowledge; without its word
    indexes, as the previous schema wrote it."""
    s = kovra.Kovra(path)
    for i, t in enumerate(TURNS):
        s.store_episode(ep(t, i))
    del s
    if not word_indexes:
        drop_word_indexes(path)
    seed_knowledge(path)
    return path


def test_file_of_the_previous_schema_gets_filled_indexes(tmp_path):
    path = stored_file(str(tmp_path / "old.db"), word_indexes=False)
    assert rows(path, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%words%'") == [(0,)]

    s = kovra.Kovra(path)
    assert first_ids(s, "where does she live") == [4]
    assert first_ids(s, "beagle", kinds=["semantic"]) == [1]
    del s
    assert rows(path, "PRAGMA user_version") == [(6,)]
    assert sorted(r[0] for r in rows(path, "SELECT name FROM sqlite_master WHERE name LIKE '%words%' AND "
                                           "(type = 'trigger' OR sql LIKE 'CREATE VIRTUAL%')")) == sorted(
        [*WORD_TABLES, *WORD_TRIGGERS])
    for table in WORD_TABLES:
        run_sql(path, f"INSERT INTO {table}({table}) VALUES ('integrity-check')")


OLD_READER = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1])
    assert db.execute("PRAGMA user_version").fetchone() == (6,)
    # The previous schema's statements: its full-text search and its writes.
    found = db.execute("SELECT e.id FROM episodes_fts fts JOIN episodes e ON e.id = fts.rowid "
                       "WHERE episodes_fts MATCH 'Porto' ORDER BY rank LIMIT 9").fetchall()
    assert found == [(4,)], found
    db.execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('A cello concert', 'user', 'other', 5)")
    db.execute("UPDATE episodes SET content = 'She lives in Braga' WHERE id = 4")
    db.execute("DELETE FROM episodes WHERE id = 1")
    db.execute("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
               "VALUES ('Maya plays the cello', 'fact', 1, 1)")
    db.execute("UPDATE preferences SET preference = 'spicy curries' WHERE id = 1")
    db.commit()
    for table in ("episodes_words_fts", "semantic_words_fts", "preferences_words_fts"):
        db.execute(f"INSERT INTO {table}({table}) VALUES ('integrity-check')")
    db.close()
""")


def test_read_only_store_of_the_previous_schema_searches_without_the_indexes(tmp_path):
    # Reading only, it cannot add them: episodes are found by their unstemmed words instead,
    # knowledge and preferences not by words, and the file is left as it was.
    path = stored_file(str(tmp_path / "old.db"), word_indexes=False)
    s = kovra.Kovra(path, read_only=True)
    assert first_ids(s, "who is Biscuit?") == [2]
    assert first_ids(s, "where does she lives") == [4]
    assert first_ids(s, "beagle", kinds=["semantic"]) == []
    del s
    assert rows(path, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%words%'") == [(0,)]


def test_reader_of_the_previous_schema_keeps_the_indexes_in_step(tmp_path):
    path = stored_file(str(tmp_path / "shared.db"))
    subprocess.run([sys.executable, "-c", OLD_READER, path], check=True)

    s = kovra.Kovra(path)
    assert first_ids(s, "cello", 5, kinds=["episode"]) == [5]
    assert first_ids(s, "cello", 5, kinds=["semantic"]) == [3]
    assert first_ids(s, "curry", 5, kinds=["preference"]) == [1]
    assert first_ids(s, "Porto") == []
    assert first_ids(s, "Braga") == [4]
    assert first_ids(s, "Tidewave") == []
