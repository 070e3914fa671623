"""Memory methods on a store holding knowledge, links and categories (seeded
directly into the file), the rows they write, and text that has no UTF-8 form."""

import pytest

import kovra
from stored_rows import EPISODES, episode, f32, populated_store, rows

NOT_UTF8 = r"cannot be encoded as UTF-8"
EMPTY_CONTEXT = (
    '{"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],"preceding_episode":null}'
)


@pytest.fixture
def populated(tmp_path):
    return populated_store(tmp_path / "store.db")


class TestStoreEpisode:
    def test_rows_carry_no_context_and_no_embedding(self, tmp_path):
        path = str(tmp_path / "store.db")
        store = kovra.Kovra(path)
        assert [store.store_episode(episode(*e)) for e in EPISODES] == [1, 2, 3]
        assert store.store_episode(episode=episode("by keyword", "system", "s3", -5)) == 4
        del store
        stored = rows(path, "SELECT content, role, session_id, timestamp, context_json FROM episodes")
        assert [r[:4] for r in stored] == [*EPISODES, ("by keyword", "system", "s3", -5)]
        assert {r[4] for r in stored} == {EMPTY_CONTEXT}
        assert rows(path, "SELECT count(*) FROM embeddings") == [(0,)]
        assert rows(path, "SELECT count(*) FROM links") == [(0,)]

    def test_unknown_role_is_quoted_with_escapes(self):
        store = kovra.Kovra.in_memory()
        with pytest.raises(ValueError) as info:
            store.store_episode(episode("hi", 'a"b\\c\n', "s1", 1))
        assert str(info.value) == r'invalid role: "a\"b\\c\n"'


class TestKnowledge:
    def test_no_filter_lists_every_node_most_confident_first(self, populated):
        nodes = populated.knowledge()
        assert all(type(n) is kovra.PySemanticNode for n in nodes)
        assert [(n.id, n.node_type, n.confidence) for n in nodes] == [
            (1, "fact", f32(0.9)),
            (3, "event", f32(0.8)),
            (2, "fact", f32(0.6)),
        ]
        first = nodes[0]
        assert (first.content, first.source_episodes, first.created_at, first.last_corroborated,
                first.corroboration_count) == ("User likes espresso", [1, 2], 100, 110, 2)
        assert [n.id for n in populated.knowledge(kovra.PyKnowledgeFilter())] == [1, 3, 2]

    @pytest.mark.parametrize(
        "filter_kwargs, ids",
        [
            ({"node_type": "fact"}, [1, 2]),
            ({"node_type": "concept"}, []),
            ({"min_confidence": 0.8}, [1, 3]),
            ({"limit": 1}, [1]),
            ({"category": "beverages"}, [1, 2]),
            ({"category": "Beverages"}, []),
        ],
    )
    def test_filters(self, populated, filter_kwargs, ids):
        assert [n.id for n in populated.knowledge(kovra.PyKnowledgeFilter(**filter_kwargs))] == ids

    def test_breakdown_counts_by_type_word(self, populated):
        assert populated.knowledge_breakdown() == {"fact": 2, "event": 1}


class TestGraph:
    def test_depth_sets_the_number_of_passes(self, populated):
        assert populated.neighbors("semantic", 1, None) == [("semantic", 2, pytest.approx(0.3, rel=1e-6))]
        assert populated.neighbors("semantic", 1, 2) == [
            ("semantic", 2, pytest.approx(0.6, rel=1e-6)),
            ("episode", 1, pytest.approx(0.072, rel=1e-6)),
        ]
        assert populated.neighbors("semantic", 1, 0) == []

    def test_strongest_link_is_the_heaviest_forward_weight(self, populated):
        assert populated.strongest_link() == (("semantic", 1), ("semantic", 2), 0.5)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.episodes_by_session("s\ud800"),
        lambda s: s.neighbors("\udcffsemantic", 1, 1),
    ],
)
def test_text_without_utf8_form_is_refused(call):
    store = kovra.Kovra.in_memory()
    with pytest.raises(ValueError, match=NOT_UTF8):
        call(store)
