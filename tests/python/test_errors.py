"""The exception classes: one per kind of failure under kovra.Error, each still the built-in it replaced."""
import pytest

import kovra
from conftest import T0


def test_hierarchy_keeps_the_old_except_clauses_working():
    for name, builtins in [("DatabaseError", (RuntimeError,)), ("NotFoundError", (RuntimeError,)),
                           ("ProviderError", (RuntimeError,)), ("SerializationError", (RuntimeError,)),
                           ("InvalidInputError", (RuntimeError, ValueError))]:
        cls = getattr(kovra, name)
        assert cls.__module__ == "kovra"
        assert issubclass(cls, kovra.Error)
        assert all(issubclass(cls, b) for b in builtins), name
        assert cls.__doc__
    assert issubclass(kovra.Error, Exception) and not issubclass(kovra.Error, RuntimeError)
    assert issubclass(kovra.FatalError, BaseException) and not issubclass(kovra.FatalError, Exception)


def encrypted(tmp_path):
    path = str(tmp_path / "secret.db")
    kovra.Kovra.open_encrypted(path, "right")
    return path


def three_episodes():
    store = kovra.Kovra.in_memory()
    for i in range(3):
        store.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s", T0 + i))
    return store


class Failing:
    def extract_knowledge(self, episodes):
        raise LookupError("model unavailable")


@pytest.mark.parametrize(
    "failure, cls, message",
    [
        (lambda tmp: kovra.Kovra(str(tmp)), kovra.DatabaseError, "database error: "),
        (lambda tmp: kovra.Kovra.open_encrypted(encrypted(tmp), "wrong"), kovra.InvalidInputError,
         "invalid input: wrong encryption key or not an encrypted database"),
        (lambda tmp: kovra.Kovra.in_memory().query(kovra.PyQuery("")), kovra.InvalidInputError,
         "invalid input: query text must not be empty"),
        (lambda tmp: kovra.Kovra.in_memory().store_episode(kovra.PyNewEpisode("hi", "bot", "s", T0)),
         kovra.InvalidInputError, 'invalid role: "bot"'),
        (lambda tmp: kovra.Kovra.in_memory().knowledge(kovra.PyKnowledgeFilter(node_type="idea")),
         kovra.InvalidInputError, 'invalid node_type: "idea"'),
        (lambda tmp: kovra.Kovra.in_memory().neighbors("node", 1, 1), kovra.InvalidInputError,
         "invalid node type: node"),
        (lambda tmp: kovra.Kovra.in_memory().node_content("node", 1), kovra.InvalidInputError,
         "invalid node type: node"),
        (lambda tmp: (lambda s: (s.set_consolidation_provider(Failing()), s.consolidate()))(three_episodes()),
         kovra.ProviderError, "provider error: LookupError: model unavailable"),
    ],
    ids=["database", "wrong-key", "empty-query", "role", "node-type-filter", "neighbors-kind", "content-kind",
         "provider"],
)
def test_each_failure_raises_its_class_with_the_same_message(tmp_path, failure, cls, message):
    with pytest.raises(kovra.Error) as info:
        failure(tmp_path)
    assert type(info.value) is cls
    assert len(info.value.args) == 1 and info.value.args[0].startswith(message)


def test_a_provider_exception_is_the_cause_with_its_traceback():
    store = three_episodes()
    store.set_consolidation_provider(Failing())
    with pytest.raises(kovra.ProviderError) as info:
        store.consolidate()
    cause = info.value.__cause__
    assert type(cause) is LookupError and cause.args == ("model unavailable",)
    assert cause.__traceback__ is not None
    assert cause.__traceback__.tb_frame.f_code.co_name == "extract_knowledge"
    assert store.unconsolidated_episodes() and store.status().semantic_node_count == 0
