import types

import kovra

# Every class of the module in registration order, with its text signature.
CLASSES = [
    ("Kovra", "(path, *, check_same_thread=True, read_only=False, secure_delete=True)"),
    ("PyConsolidationReport", None),
    ("PyPerfumingReport", None),
    ("PyTransformationReport", None),
    ("PyForgettingReport", None),
    ("PyDreamReport", None),
    ("PyPurgeReport", None),
    ("PyMemoryStatus", None),
    ("PyEpisode", None),
    ("PyScoredMemory", None),
    ("PySemanticNode", None),
    ("PyPreference", None),
    ("PyImpression", None),
    ("PyCategory", None),
    ("PyLink", None),
    ("PyNewEpisode", "(content, role, session_id, timestamp, *, metadata=None, embedding=None, topics=None, entities=None, sentiment=None, preceding_episode=None)"),
    ("PyQuery", "(text, max_results=5, *, metadata=None, embedding=None, match='all', session_id=None, since=None, until=None, exclude=None, now=None, weights=None, kinds=None, reinforce=True, topics=None, entities=None, sentiment=None, include_superseded=False)"),
    ("PyInteraction", "(text, role, session_id, timestamp)"),
    ("PyKnowledgeFilter", "(node_type=None, min_confidence=None, limit=None, category=None, *, metadata=None)"),
]

# Every method of the store class: text signature and docstring.
METHODS = {
    "in_memory": ("(*, check_same_thread=True)", None),
    "open_encrypted": ("(path, key, *, check_same_thread=True, read_only=False, secure_delete=True)", None),
    "rekey": ("($self, new_key)", None),
    "close": ("($self)", None),
    "__enter__": ("($self)", None),
    "__exit__": ("($self, _exc_type=None, _exc_val=None, _exc_tb=None)", None),
    "store_episode": ("($self, episode)", "Store a new episode.  Accepts a `NewEpisode` object."),
    "store_episodes": ("($self, episodes)", "Store a list of `NewEpisode` objects in one transaction: all or none."),
    "query": ("($self, q)", "Query memories.  Accepts a `Query` object."),
    "query_many": ("($self, queries)", "Answer a list of `PyQuery` objects in one call."),
    "knowledge": ("($self, filter=None)", "Get semantic knowledge nodes with optional filtering."),
    "knowledge_breakdown": ("($self)", "Count semantic nodes grouped by type.  Returns `{type_str: count}`."),
    "neighbors": (
        "($self, node_type, node_id, depth)",
        'Get graph neighbours of a node.  `node_type` is one of:\n"episode", "semantic", "preference", "category".',
    ),
    "strongest_link": (
        "($self)",
        "Return the strongest link in the graph as\n`((src_type, src_id), (dst_type, dst_id), weight)`, or `None`.",
    ),
    "episodes_by_session": ("($self, session_id)", "All episodes belonging to a session, ordered by timestamp."),
    "unconsolidated_episodes": ("($self, limit=None)", "Episodes not yet consolidated into semantic nodes."),
    "categories": ("($self, min_stability=None)", "Get categories with optional minimum stability threshold."),
    "subcategories": ("($self, parent_id)", "Get subcategories of a parent category."),
    "node_category": ("($self, node_id)", "Get the category a semantic node belongs to, if any."),
    "preferences": ("($self, domain=None)", "Get crystallized preferences, optionally filtered by domain."),
    "node_content": (
        "($self, node_type, node_id)",
        "Resolve a node to a short content string (first ~30 chars), or `None`.",
    ),
    "status": ("($self)", None),
    "consolidate": ("($self)", "Run consolidation (episodic -> semantic) using the stored provider."),
    "consolidate_all": ("($self, *, progress=None, max_seconds=None)",
                        "Consolidate batch after batch until the backlog is drained."),
    "backlog": ("($self)", None),
    "transform": ("($self)", "Run transformation (dedup, decay, prune)."),
    "forget": ("($self)", "Run forgetting (decay weak nodes)."),
    "dream": ("($self, *, interaction=None)", ...),  # docstring: below
    "purge_by_age": ("($self, older_than)", "Delete all episodes older than the given Unix timestamp."),
    "purge_by_weakness": ("($self, _below_strength)", ...),  # docstring: below
    "set_consolidation_provider": ("($self, provider, *, resolve_contradictions=False)", ...),  # docstring: see test_provider.py
    "set_embedder": ("($self, embed, *, name=None)", ...),
    # Records by id, deleting, correcting, perfuming, export and import.
    "get_episode": ("($self, episode_id)", ...),
    "get_node": ("($self, node_id)", ...),
    "get_preference": ("($self, preference_id)", ...),
    "update_node": ("($self, node_id, *, content=None, confidence=None, embedding=None)", ...),
    "add_knowledge": ("($self, content, *, node_type='fact', confidence=1.0, source_episodes=(), embedding=None, "
                      "supersedes=(), metadata=None)", "Store a piece of knowledge directly, as consolidation stores a provider's."),
    "node_history": ("($self, node_id)", "The versions of a piece of knowledge, newest first."),
    "delete_episode": ("($self, episode_id)", ...),
    "delete_node": ("($self, node_id)", ...),
    "delete_preference": ("($self, preference_id)", ...),
    "forget_session": ("($self, session_id)", ...),
    "forget_scope": ("($self, metadata)", ...),
    "observe": ("($self, interaction)", ...),
    "export": ("($self, target, *, embeddings=True)", ...),
    "import_from": ("($self, source, *, accept_version_1=False)", ...),
    # The vector index.
    "set_vector_index": ("($self, kind, *, m=16, ef_construction=200, ef=64, exact_below=20000)", ...),
    "vector_index": ("($self)", ...),
    # The retention policy.
    "set_retention": ("($self, *, max_age=None, max_episodes=None, max_knowledge=None, keep_retrieved_within=None, "
                      "max_tombstone_age=None)", ...),
    "retention": ("($self)", ...),
}


def test_module_surface():
    public = [name for name in vars(kovra) if not name.startswith("__")]
    assert public[:len(CLASSES)] == [name for name, _ in CLASSES]
    assert all(issubclass(getattr(kovra, name), BaseException) for name in public[len(CLASSES):])
    for name, signature in CLASSES:
        assert getattr(kovra, name).__text_signature__ == signature, name

    methods = {
        name: value for name, value in vars(kovra.Kovra).items()
        if isinstance(value, (types.MethodDescriptorType, staticmethod))
    }
    assert sorted(methods) == sorted(METHODS)
    for name, (signature, doc) in METHODS.items():
        method = getattr(kovra.Kovra, name)
        assert method.__text_signature__ == signature, name
        # Every method has a docstring: the designed text (if any) first, then
        # what it returns and raises.
        assert method.__doc__, name
        if doc not in (..., None):
            assert method.__doc__ == doc or method.__doc__.startswith(doc + "\n\n"), name

    for name, (_, doc) in METHODS.items():
        if doc is ...:
            text = getattr(kovra.Kovra, name).__doc__
            assert "Raises" in text or name.startswith(("set_", "purge_")), name

    weakness = kovra.Kovra.purge_by_weakness.__doc__.split("\n\n")[0].splitlines()
    assert len(weakness) == 7
    assert weakness[0] == "Delete all nodes whose Hebbian strength is below `below_strength`."
    assert "entire store" in kovra.Kovra.purge_by_weakness.__doc__.lower()
