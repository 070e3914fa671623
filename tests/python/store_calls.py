"""One call of every method of the store class that uses the store, with
arguments that work on an open store holding episode 1 of session "s1" (and
nothing else). Tests that hold a rule over every method (the thread rule, the
closed-store error) share this table, so a new method is added in one place."""

import io

import kovra


class NoKnowledge:
    def extract_knowledge(self, episodes):
        return []


EVERY_CALL = {
    "store_episode": lambda s: s.store_episode(kovra.PyNewEpisode("x", "user", "s", 1)),
    "store_episodes": lambda s: s.store_episodes([kovra.PyNewEpisode("y", "user", "s", 2)]),
    "query": lambda s: s.query(kovra.PyQuery("x")),
    "query_many": lambda s: s.query_many([kovra.PyQuery("x")]),
    "knowledge": lambda s: s.knowledge(),
    "knowledge_breakdown": lambda s: s.knowledge_breakdown(),
    "neighbors": lambda s: s.neighbors("episode", 1, 1),
    "strongest_link": lambda s: s.strongest_link(),
    "episodes_by_session": lambda s: s.episodes_by_session("s"),
    "unconsolidated_episodes": lambda s: s.unconsolidated_episodes(),
    "set_consolidation_provider": lambda s: s.set_consolidation_provider(NoKnowledge()),
    "set_embedder": lambda s: s.set_embedder(None),
    "categories": lambda s: s.categories(),
    "subcategories": lambda s: s.subcategories(1),
    "node_category": lambda s: s.node_category(1),
    "preferences": lambda s: s.preferences(),
    "node_content": lambda s: s.node_content("episode", 1),
    "status": lambda s: s.status(),
    "consolidate": lambda s: s.consolidate(),
    "consolidate_all": lambda s: s.consolidate_all(),
    "backlog": lambda s: s.backlog(),
    "transform": lambda s: s.transform(),
    "forget": lambda s: s.forget(),
    "dream": lambda s: s.dream(),
    "purge_by_age": lambda s: s.purge_by_age(100),
    "purge_by_weakness": lambda s: s.purge_by_weakness(0.5),
    "set_retention": lambda s: s.set_retention(max_age=86400),
    "retention": lambda s: s.retention(),
    "rekey": lambda s: s.rekey("other"),
    "get_episode": lambda s: s.get_episode(1),
    "get_node": lambda s: s.get_node(1),
    "get_preference": lambda s: s.get_preference(1),
    "update_node": lambda s: s.update_node(1, confidence=0.5),
    "add_knowledge": lambda s: s.add_knowledge("the user likes tea"),
    "node_history": lambda s: s.node_history(1),
    "delete_episode": lambda s: s.delete_episode(1),
    "delete_node": lambda s: s.delete_node(1),
    "delete_preference": lambda s: s.delete_preference(1),
    "forget_session": lambda s: s.forget_session("s1"),
    "forget_scope": lambda s: s.forget_scope({"user": "maya"}),
    "observe": lambda s: s.observe(kovra.PyInteraction("late", "user", "s1", 1)),
    "export": lambda s: s.export(io.StringIO()),
    "import_from": lambda s: s.import_from(['{"format":"kovra-export","version":1}']),
    "set_vector_index": lambda s: s.set_vector_index("exact"),
    "vector_index": lambda s: s.vector_index(),
}
