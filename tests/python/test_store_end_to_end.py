"""A store's life through the Python methods: conversations across sessions,
queries, a dream with a host provider, the listings, status and purges."""

import kovra
from stored_rows import episode, rows

CONVERSATIONS = [
    ("I drink espresso every morning", "user", "coffee", 100),
    ("Espresso needs finely ground beans", "assistant", "coffee", 101),
    ("I take my espresso without sugar", "user", "coffee", 102),
    ("Book a train to Lyon on Friday", "user", "travel", 200),
    ("The train to Lyon leaves at nine", "assistant", "travel", 201),
]

# Three directions with pairwise cosine 0.8: alike enough to form one
# category, not alike enough to be merged as duplicates.
EMBEDDINGS = [[1.0, 0.5, 0.0], [1.0, 0.0, 0.5], [1.0, -0.5, 0.0]]


class Item:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Extractor:
    """One fact per episode of the coffee session."""

    def extract_knowledge(self, episodes):
        coffee = [e for e in episodes if e.session_id == "coffee"]
        return [
            Item(content="user fact " + e.content, node_type="fact", confidence=0.9, source_episodes=[e.id],
                 embedding=EMBEDDINGS[i])
            for i, e in enumerate(coffee)
        ]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def test_conversations_become_knowledge_and_categories(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    ids = [store.store_episode(episode(*turn)) for turn in CONVERSATIONS]
    assert ids == [1, 2, 3, 4, 5]
    assert [e.id for e in store.episodes_by_session("travel")] == [4, 5]

    found = store.query(kovra.PyQuery("espresso", max_results=10))
    assert sorted(m.node_id for m in found) == [1, 2, 3]
    assert {m.node_type for m in found} == {"episode"}

    store.set_consolidation_provider(Extractor())
    report = store.dream()
    assert report.perfuming is None and "perfuming=None" in repr(report)
    assert (report.consolidation.episodes_processed, report.consolidation.nodes_created) == (5, 3)
    assert report.transformation.categories_discovered == 1

    knowledge = store.knowledge()
    assert sorted(n.content for n in knowledge) == sorted("user fact " + t[0] for t in CONVERSATIONS[:3])
    assert store.knowledge_breakdown() == {"fact": 3}
    (category,) = store.categories()
    assert category.member_count == 3 and category.parent_id is None
    assert category.label in {"user fact I", "user fact Espresso"}
    assert store.node_content("category", category.id) == category.label
    assert {store.node_category(n.id).id for n in knowledge} == {category.id}
    assert store.subcategories(category.id) == []
    assert store.preferences() == []  # perfuming never runs from Python
    assert store.unconsolidated_episodes() == []  # offered to the provider, if uncited

    status = store.status()
    assert (status.episode_count, status.semantic_node_count, status.category_count, status.preference_count,
            status.embedding_count) == (5, 3, 1, 0, 3)
    del store
    assert rows(path, "SELECT count(*) FROM semantic_nodes WHERE category_id IS NOT NULL") == [(3,)]


def test_purges_by_age_then_everything(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    for turn in CONVERSATIONS:
        store.store_episode(episode(*turn))
    store.query(kovra.PyQuery("espresso"))  # leaves co-retrieval links and strengths

    links_before = store.status().link_count
    assert links_before > 0
    report = store.purge_by_age(200)
    # The co-retrieval links among the coffee turns go with them.
    assert (report.episodes_deleted, report.nodes_deleted, report.links_deleted, report.embeddings_deleted) == (
        3, 0, links_before, 0)
    assert [e.timestamp for e in store.episodes_by_session("travel")] == [200, 201]
    assert store.episodes_by_session("coffee") == []
    assert store.query(kovra.PyQuery("espresso")) == []
    assert store.status().link_count == 0

    store.query(kovra.PyQuery("train"))
    links_before = store.status().link_count
    report = store.purge_by_weakness(0.9)
    assert (report.episodes_deleted, report.nodes_deleted, report.links_deleted, report.embeddings_deleted) == (
        2, 0, links_before, 0)
    status = store.status()
    assert [status.episode_count, status.semantic_node_count, status.preference_count, status.impression_count,
            status.link_count, status.embedding_count, status.category_count] == [0] * 7
    assert store.query(kovra.PyQuery("train")) == []
    del store
    assert rows(path, "SELECT count(*) FROM node_strengths") == [(0,)]
