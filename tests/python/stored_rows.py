"""Direct access to a store's database file, for seeding rows that no Python
method writes (semantic nodes, categories, preferences, links) and for reading
rows back. Use it only while no store object has the file open."""

import sqlite3
import struct
from contextlib import closing

import kovra


def f32(value):
    """`value` rounded to a 32-bit float, as the store holds it."""
    return struct.unpack("f", struct.pack("f", value))[0]


def run_sql(path, script):
    with closing(sqlite3.connect(path)) as conn:
        conn.executescript(script)
        conn.commit()


def rows(path, sql, params=()):
    with closing(sqlite3.connect(path)) as conn:
        return conn.execute(sql, params).fetchall()


# Two sessions of episodes (ids 1-3), three semantic nodes (ids 1-3), three
# categories (3 is a subcategory of 1), two preferences and a chain of links
# semantic:1 -(0.5)-> semantic:2 -(0.4)-> episode:1.
EPISODES = [
    ("I love espresso in the morning", "user", "s1", 1000),
    ("Espresso is a strong coffee", "assistant", "s1", 1001),
    ("The weather is rainy today", "user", "s2", 2000),
]
SEED_SQL = """
INSERT INTO semantic_nodes (id, content, node_type, confidence, source_episodes_json, created_at,
                            last_corroborated, corroboration_count, category_id) VALUES
    (1, 'User likes espresso', 'fact', 0.9, '[1,2]', 100, 110, 2, 1),
    (2, 'Coffee contains caffeine', 'fact', 0.6, '[]', 101, 101, 1, 1),
    (3, 'Visited Rome in May', 'event', 0.8, '[3]', 102, 102, 1, 2);
INSERT INTO categories (id, label, prototype_node_id, member_count, created_at, last_updated, stability,
                        parent_id) VALUES
    (1, 'beverages', 1, 2, 200, 210, 0.7, NULL),
    (2, 'travel', 3, 1, 201, 201, 0.3, NULL),
    (3, 'coffee', 1, 1, 202, 202, 0.5, 1);
INSERT INTO preferences (id, domain, preference, confidence, evidence_count, first_observed,
                         last_reinforced) VALUES
    (1, 'food', 'likes spicy dishes', 0.8, 3, 300, 330),
    (2, 'drinks', 'prefers espresso', 0.6, 2, 301, 320);
INSERT INTO links (source_type, source_id, target_type, target_id, forward_weight, backward_weight, link_type,
                   created_at, last_activated, activation_count) VALUES
    ('semantic', 1, 'semantic', 2, 0.5, 0.5, 'topical', 400, 400, 1),
    ('semantic', 2, 'episode', 1, 0.4, 0.4, 'causal', 401, 401, 1);
"""


def episode(content, role, session_id, timestamp):
    return kovra.PyNewEpisode(content, role, session_id, timestamp)


def populated_store(path):
    """A store on `path` holding the episodes above (stored through the store) and the seeded rows."""
    path = str(path)
    store = kovra.Kovra(path)
    for e in EPISODES:
        store.store_episode(episode(*e))
    del store  # closes the connection before the file is written directly
    run_sql(path, SEED_SQL)
    return kovra.Kovra(path)
