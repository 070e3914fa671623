import pytest

import kovra
from stored_rows import episode, f32, populated_store, rows

LONE_SURROGATE = "s\ud800"
STATUS_FIELDS = [
    "episode_count", "semantic_node_count", "preference_count", "impression_count", "link_count",
    "embedding_count", "category_count",
]


def counts(status):
    return [getattr(status, name) for name in STATUS_FIELDS]


def purge_counts(report):
    return [report.episodes_deleted, report.nodes_deleted, report.links_deleted, report.embeddings_deleted]


def category_fields(c):
    return (c.id, c.label, c.prototype_node, c.member_count, c.created_at, c.last_updated, c.stability, c.parent_id)


@pytest.fixture
def store():
    return kovra.Kovra.in_memory()


@pytest.fixture
def populated(tmp_path):
    return populated_store(tmp_path / "store.db")


class TestCategories:
    def test_most_stable_first_with_optional_minimum(self, populated):
        listed = populated.categories()
        assert all(type(c) is kovra.PyCategory for c in listed)
        assert [category_fields(c) for c in listed] == [
            (1, "beverages", 1, 2, 200, 210, f32(0.7), None),
            (3, "coffee", 1, 1, 202, 202, 0.5, 1),
            (2, "travel", 3, 1, 201, 201, f32(0.3), None),
        ]
        assert [c.id for c in populated.categories(None)] == [1, 3, 2]
        assert [c.id for c in populated.categories(0.5)] == [1, 3]
        assert [c.id for c in populated.categories(min_stability=1)] == []

    def test_subcategories_and_node_category(self, populated):
        assert [c.label for c in populated.subcategories(1)] == ["coffee"]
        assert populated.subcategories(parent_id=3) == []
        assert populated.node_category(3).label == "travel"
        assert populated.node_category(node_id=1).id == 1
        assert populated.node_category(99) is None

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda s: s.categories("high"), TypeError, r"argument 'min_stability' must be a real number, not str"),
            (lambda s: s.categories(10**400), OverflowError, r"argument 'min_stability' is out of range"),
            (lambda s: s.subcategories(), TypeError, r"missing required argument 'parent_id'"),
            (lambda s: s.subcategories(1.0), TypeError, r"argument 'parent_id' must be int, not float"),
            (lambda s: s.subcategories(2**63), OverflowError, r"argument 'parent_id' is out of range"),
            (lambda s: s.node_category(None), TypeError, r"argument 'node_id' must be int, not NoneType"),
            (lambda s: s.node_category(-(2**63) - 1), OverflowError, r"argument 'node_id' is out of range"),
        ],
    )
    def test_argument_errors(self, store, call, error, message):
        with pytest.raises(error, match=message):
            call(store)


class TestPreferences:
    def test_all_or_one_domain_most_confident_first(self, populated):
        listed = populated.preferences()
        assert all(type(p) is kovra.PyPreference for p in listed)
        assert [(p.id, p.domain, p.preference, p.confidence, p.evidence_count, p.first_observed,
                 p.last_reinforced) for p in listed] == [
            (1, "food", "likes spicy dishes", f32(0.8), 3, 300, 330),
            (2, "drinks", "prefers espresso", f32(0.6), 2, 301, 320),
        ]
        assert [p.id for p in populated.preferences(None)] == [1, 2]
        assert [p.id for p in populated.preferences(domain="drinks")] == [2]
        assert populated.preferences("Food") == []

    @pytest.mark.parametrize(
        "arg, error, message",
        [(3, TypeError, r"argument 'domain' must be str, not int"),
         (LONE_SURROGATE, ValueError, r"argument 'domain' .*cannot be encoded as UTF-8")],
    )
    def test_argument_errors(self, store, arg, error, message):
        with pytest.raises(error, match=message):
            store.preferences(arg)


class TestNodeContent:
    @pytest.mark.parametrize(
        "node_type, node_id, expected",
        [
            ("episode", 1, "I love espresso in the morning"),  # exactly 30 characters
            ("episode", 4, "a" * 30 + "..."),
            ("episode", 5, "é" * 30 + "..."),
            ("episode", 99, None),
            ("semantic", 2, "Coffee contains caffeine"),
            ("semantic", 99, None),
            ("category", 1, "beverages"),
            ("category", 99, None),
            ("preference", 7, "preference#7"),
        ],
    )
    def test_short_text_or_none(self, populated, node_type, node_id, expected):
        populated.store_episode(episode("a" * 31, "user", "s9", 1))
        populated.store_episode(episode("é" * 40, "user", "s9", 2))
        assert populated.node_content(node_type, node_id) == expected

    @pytest.mark.parametrize("node_type", ["node", "Episode", ""])
    def test_unknown_node_type_is_a_value_error(self, store, node_type):
        with pytest.raises(ValueError) as info:
            store.node_content(node_type=node_type, node_id=1)
        assert str(info.value) == "invalid node type: " + node_type

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("episode",), TypeError, r"missing required argument 'node_id'"),
            ((None, 1), TypeError, r"argument 'node_type' must be str, not NoneType"),
            (("episode", "1"), TypeError, r"argument 'node_id' must be int, not str"),
            (("episode", 2**64), OverflowError, r"argument 'node_id' is out of range"),
            ((LONE_SURROGATE, 1), ValueError, r"cannot be encoded as UTF-8"),
        ],
    )
    def test_argument_errors(self, store, args, error, message):
        with pytest.raises(error, match=message):
            store.node_content(*args)


class TestStatus:
    def test_counts_every_store(self, store, populated):
        status = store.status()
        assert type(status) is kovra.PyMemoryStatus and counts(status) == [0] * 7
        assert counts(populated.status()) == [3, 3, 2, 0, 2, 0, 3]

    def test_takes_no_arguments(self, store):
        with pytest.raises(TypeError):
            store.status(1)


class TestLifecycle:
    def test_consolidate_with_the_default_provider_only_counts(self, store):
        report = store.consolidate()
        assert type(report) is kovra.PyConsolidationReport
        assert repr(report) == (
            "ConsolidationReport(episodes_processed=0, nodes_created=0, links_created=0, categories_assigned=0)")
        for i in range(3):
            store.store_episode(episode("turn %d" % i, "user", "s1", 10 + i))
        for _ in range(2):  # nothing is extracted, and the episodes wait for a provider
            report = store.consolidate()
            assert (report.episodes_processed, report.nodes_created, report.links_created,
                    report.categories_assigned) == (3, 0, 0, 0)
        assert store.status().semantic_node_count == 0
        assert len(store.unconsolidated_episodes()) == 3

    def test_transform_and_forget_return_their_reports(self, store):
        transformation = store.transform()
        assert type(transformation) is kovra.PyTransformationReport
        assert transformation.duplicates_merged == 0 and transformation.categories_discovered == 0
        forgetting = store.forget()
        assert type(forgetting) is kovra.PyForgettingReport
        assert (forgetting.nodes_decayed, forgetting.nodes_archived) == (0, 0)

    def test_dream_runs_no_perfuming(self, populated):
        report = populated.dream()
        assert type(report) is kovra.PyDreamReport
        assert report.perfuming is None
        assert "perfuming=None" in repr(report)
        # Episodes 2 and 3 are the only unconsolidated ones: too few for a batch.
        assert report.consolidation.episodes_processed == 0
        assert type(report.transformation) is kovra.PyTransformationReport
        assert type(report.forgetting) is kovra.PyForgettingReport

    @pytest.mark.parametrize("name", ["consolidate", "transform", "forget", "dream"])
    def test_take_no_arguments(self, store, name):
        with pytest.raises(TypeError, match=r"takes no arguments"):
            getattr(store, name)(None)


class TestPurges:
    def test_purge_by_age_keeps_episodes_at_the_boundary(self, tmp_path):
        path = str(tmp_path / "store.db")
        store = kovra.Kovra(path)
        for t in (99, 100, 101):
            store.store_episode(episode("at %d" % t, "user", "s1", t))
        report = store.purge_by_age(100)
        assert type(report) is kovra.PyPurgeReport and purge_counts(report) == [1, 0, 0, 0]
        assert [e.timestamp for e in store.episodes_by_session("s1")] == [100, 101]
        assert purge_counts(store.purge_by_age(older_than=-(2**63))) == [0, 0, 0, 0]
        assert store.status().episode_count == 2
        del store
        assert rows(path, "SELECT id FROM episodes_fts_docsize ORDER BY id") == [(2,), (3,)]

    @pytest.mark.parametrize("argument", [0.9, 0, -1.5, 1e300, float("nan")])
    def test_purge_by_weakness_empties_everything_whatever_the_argument(self, tmp_path, argument):
        path = str(tmp_path / "store.db")
        store = populated_store(path)
        before = store.status()
        report = store.purge_by_weakness(argument)
        # The report counts what was really deleted.
        assert purge_counts(report) == [before.episode_count, before.semantic_node_count, before.link_count,
                                        before.embedding_count] != [0, 0, 0, 0]
        assert counts(store.status()) == [0] * 7
        del store
        assert rows(path, "SELECT count(*) FROM episodes_fts_docsize") == [(0,)]

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda s: s.purge_by_weakness(), TypeError, r"missing required argument '_below_strength'"),
            (lambda s: s.purge_by_weakness(None), TypeError, r"argument '_below_strength' must be a real number"),
            (lambda s: s.purge_by_weakness("0.5"), TypeError, r"argument '_below_strength' must be a real number"),
            (lambda s: s.purge_by_weakness(below_strength=0.5), TypeError, r"unexpected keyword argument"),
            (lambda s: s.purge_by_weakness(10**400), OverflowError, r"argument '_below_strength' is out of range"),
            (lambda s: s.purge_by_age(), TypeError, r"missing required argument 'older_than'"),
            (lambda s: s.purge_by_age(100.0), TypeError, r"argument 'older_than' must be int, not float"),
            (lambda s: s.purge_by_age(2**63), OverflowError, r"argument 'older_than' is out of range"),
        ],
    )
    def test_argument_errors_purge_nothing(self, store, call, error, message):
        store.store_episode(episode("keep me", "user", "s1", 1))
        with pytest.raises(error, match=message):
            call(store)
        assert store.status().episode_count == 1
