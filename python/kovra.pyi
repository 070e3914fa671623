# Type stubs of the extension module `kovra`.
#
# tests/python/test_stubs.py checks this file against the built module: every
# class, method, argument name, argument default, docstring and attribute here
# must match what the module really has.
from collections.abc import Callable, Sequence
from typing import Literal, Protocol

# A vector is any sequence of numbers, or a float32 buffer (a numpy array, array('f'), a memoryview).
class _Buffer(Protocol):
    def __buffer__(self, flags: int, /) -> memoryview: ...

# ---------------------------------------------------------------------------
# The consolidation-provider protocol. These names exist only for type checking;
# any object with the three methods can be installed with
# `Kovra.set_consolidation_provider`. Items of the returned lists are read by
# attribute; missing or unusable optional attributes take the defaults noted.

class _NodeLike(Protocol):
    @property
    def content(self) -> str: ...  # required
    # Optional: node_type ("fact", "relationship", "event", "concept"; default "fact"),
    # confidence (float, default 1.0), source_episodes (Sequence[int], default []),
    # embedding (Sequence[float] | None, default None).

class _ImpressionLike(Protocol):
    @property
    def observation(self) -> str: ...  # required
    # Optional: domain (str, default "general"), valence (float, default 0.0).

class _ConsolidationProvider(Protocol):
    def extract_knowledge(self, episodes: list[PyEpisode], /) -> list[_NodeLike]: ...
    def extract_impressions(self, interaction: PyInteraction, /) -> list[_ImpressionLike]: ...
    def detect_contradiction(self, a: PySemanticNode, b: PySemanticNode, /) -> bool: ...

# ---------------------------------------------------------------------------

class Kovra:
    """A memory store: wraps the core store handle and the current consolidation
    provider.

    The store changes its SQLite connection through the handle itself (interior
    mutability), so the query and store methods need only shared access to this
    object and may run while another call is in progress (for example from a
    provider callback). Only `set_consolidation_provider` needs exclusive access.
    A store may be used only on the thread that created it."""

    def __init__(self, path: str) -> None:
        """Open (or create) a plain store in the database file at `path`."""
    @staticmethod
    def in_memory() -> Kovra:
        """A new, empty, private store in memory."""
    @staticmethod
    def open_encrypted(path: str, key: str) -> Kovra:
        """Open (or create) a store encrypted under the passphrase `key`.

        A wrong key raises RuntimeError."""
    def rekey(self, new_key: str) -> None:
        """Change the passphrase of an encrypted store."""
    def __enter__(self) -> Kovra: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]:
        """Leaves the store open: it closes when the last reference to it goes."""

    # Memory.
    def store_episode(self, episode: PyNewEpisode) -> int:
        """Store a new episode.  Accepts a `NewEpisode` object.

        The episode's vector is its `embedding`, else the installed embedder's;
        a vector must have the dimension of the store's others (ValueError)."""
    def query(self, q: PyQuery) -> list[PyScoredMemory]:
        """Query memories.  Accepts a `Query` object.

        `PyQuery`'s keyword-only arguments: `match="any"` ranks episodes,
        knowledge and preferences by BM25 over the question's words (stemmed, stop
        words dropped) instead of requiring every word; `embedding` (or the
        installed embedder) feeds the vector channel; `session_id`, `since` and
        `until` restrict the full-text channel; `exclude` removes results that
        contain a term; `now` replaces the clock; `weights` scales the full-text,
        vector and graph lists in the fusion; `kinds` keeps only those kinds.
        Each result tells its `channels`, `bm25_score` and `similarity`."""
    def knowledge(self, filter: PyKnowledgeFilter | None = None) -> list[PySemanticNode]:
        """Get semantic knowledge nodes with optional filtering."""
    def knowledge_breakdown(self) -> dict[str, int]:
        """Count semantic nodes grouped by type.  Returns `{type_str: count}`."""
    def neighbors(self, node_type: str, node_id: int, depth: int | None) -> list[tuple[str, int, float]]:
        """Get graph neighbours of a node.  `node_type` is one of:
        "episode", "semantic", "preference", "category"."""
    def strongest_link(self) -> tuple[tuple[str, int], tuple[str, int], float] | None:
        """Return the strongest link in the graph as
        `((src_type, src_id), (dst_type, dst_id), weight)`, or `None`."""
    def episodes_by_session(self, session_id: str) -> list[PyEpisode]:
        """All episodes belonging to a session, ordered by timestamp."""
    def unconsolidated_episodes(self, limit: int | None = None) -> list[PyEpisode]:
        """Episodes not yet consolidated into semantic nodes."""

    # The provider.
    def set_consolidation_provider(self, provider: _ConsolidationProvider) -> None:
        """Replace the consolidation provider.  Pass a Python object that
        implements the provider protocol (duck-typed: needs `extract_knowledge`,
        `extract_impressions`, and `detect_contradiction` methods)."""
    def set_embedder(
        self, embed: Callable[[list[str]], Sequence[Sequence[float] | _Buffer] | _Buffer] | None, *, name: str | None = None
    ) -> None:
        """Install the embedder: a callable taking a list of texts and returning
        one vector per text (sequences of numbers or float32 arrays).  It embeds
        episodes stored and queries made without an `embedding`, and the
        knowledge a consolidation provider returns without one.  `name` is
        recorded as the model of the embeddings it makes.  `None` removes it.
        Every vector must have the dimension of those already stored."""

    # Maintenance and administration.
    def categories(self, min_stability: float | None = None) -> list[PyCategory]:
        """Get categories with optional minimum stability threshold."""
    def subcategories(self, parent_id: int) -> list[PyCategory]:
        """Get subcategories of a parent category."""
    def node_category(self, node_id: int) -> PyCategory | None:
        """Get the category a semantic node belongs to, if any."""
    def preferences(self, domain: str | None = None) -> list[PyPreference]:
        """Get crystallized preferences, optionally filtered by domain."""
    def node_content(self, node_type: str, node_id: int) -> str | None:
        """Resolve a node to a short content string (first ~30 chars), or `None`."""
    def status(self) -> PyMemoryStatus:
        """Counts of everything the store holds."""
    def consolidate(self) -> PyConsolidationReport:
        """Run consolidation (episodic -> semantic) using the stored provider."""
    def transform(self) -> PyTransformationReport:
        """Run transformation (dedup, decay, prune)."""
    def forget(self) -> PyForgettingReport:
        """Run forgetting (decay weak nodes)."""
    def dream(self) -> PyDreamReport:
        """Run full dream cycle (consolidate + transform + forget)."""
    def purge_by_age(self, older_than: int) -> PyPurgeReport:
        """Delete all episodes older than the given Unix timestamp."""
    def purge_by_weakness(self, _below_strength: float) -> PyPurgeReport:
        """Delete all nodes whose Hebbian strength is below `below_strength`.
        Note: purging offers no selection by strength, so this method cannot
        pick out weak nodes: it purges the ENTIRE store instead, whatever value
        is given (every episode, semantic node, impression, preference,
        embedding, link, node strength and category). The argument is still
        required and must convert to a float, but its value is not used.
        Use `purge_by_age` to delete only old episodes."""

# ---------------------------------------------------------------------------
# Reports (read-only).

class PyConsolidationReport:
    @property
    def episodes_processed(self) -> int: ...
    @property
    def nodes_created(self) -> int: ...
    @property
    def links_created(self) -> int: ...
    @property
    def categories_assigned(self) -> int: ...

class PyPerfumingReport:
    @property
    def impressions_stored(self) -> int: ...
    @property
    def preferences_crystallized(self) -> int: ...
    @property
    def preferences_reinforced(self) -> int: ...

class PyTransformationReport:
    @property
    def duplicates_merged(self) -> int: ...
    @property
    def links_decayed(self) -> int: ...
    @property
    def links_pruned(self) -> int: ...
    @property
    def preferences_decayed(self) -> int: ...
    @property
    def impressions_pruned(self) -> int: ...
    @property
    def categories_discovered(self) -> int: ...
    @property
    def categories_merged(self) -> int: ...
    @property
    def categories_dissolved(self) -> int: ...
    @property
    def categories_split(self) -> int: ...

class PyForgettingReport:
    @property
    def nodes_decayed(self) -> int: ...
    @property
    def nodes_archived(self) -> int: ...

class PyDreamReport:
    @property
    def consolidation(self) -> PyConsolidationReport: ...
    @property
    def perfuming(self) -> PyPerfumingReport | None: ...
    @property
    def transformation(self) -> PyTransformationReport: ...
    @property
    def forgetting(self) -> PyForgettingReport: ...

class PyPurgeReport:
    @property
    def episodes_deleted(self) -> int: ...
    @property
    def nodes_deleted(self) -> int: ...
    @property
    def links_deleted(self) -> int: ...
    @property
    def embeddings_deleted(self) -> int: ...

class PyMemoryStatus:
    @property
    def episode_count(self) -> int: ...
    @property
    def semantic_node_count(self) -> int: ...
    @property
    def preference_count(self) -> int: ...
    @property
    def impression_count(self) -> int: ...
    @property
    def link_count(self) -> int: ...
    @property
    def embedding_count(self) -> int: ...
    @property
    def category_count(self) -> int: ...

# ---------------------------------------------------------------------------
# Records (read-only).

class PyEpisode:
    @property
    def id(self) -> int: ...
    @property
    def content(self) -> str: ...
    @property
    def role(self) -> str: ...
    @property
    def session_id(self) -> str: ...
    @property
    def timestamp(self) -> int: ...

class PyScoredMemory:
    @property
    def content(self) -> str: ...
    @property
    def score(self) -> float: ...
    @property
    def node_type(self) -> str: ...  # "episode", "semantic" or "preference"; the node is (node_type, node_id)
    @property
    def node_id(self) -> int: ...
    @property
    def role(self) -> str | None: ...  # set for episodes only
    @property
    def timestamp(self) -> int: ...
    @property
    def channels(self) -> tuple[str, ...]:
        """the channels that found it: "full_text", "vector" or "graph", in that order"""
    @property
    def bm25_score(self) -> float | None:
        """normalised BM25 score (0..1), None unless found by its words"""
    @property
    def similarity(self) -> float | None:
        """cosine similarity to the query, None unless found by vector"""

class PySemanticNode:
    @property
    def id(self) -> int: ...
    @property
    def content(self) -> str: ...
    @property
    def node_type(self) -> str: ...  # "fact", "relationship", "event" or "concept"
    @property
    def confidence(self) -> float: ...
    @property
    def source_episodes(self) -> list[int]: ...
    @property
    def created_at(self) -> int: ...
    @property
    def last_corroborated(self) -> int: ...
    @property
    def corroboration_count(self) -> int: ...

class PyPreference:
    @property
    def id(self) -> int: ...
    @property
    def domain(self) -> str: ...
    @property
    def preference(self) -> str: ...
    @property
    def confidence(self) -> float: ...
    @property
    def evidence_count(self) -> int: ...
    @property
    def first_observed(self) -> int: ...
    @property
    def last_reinforced(self) -> int: ...

class PyImpression:
    @property
    def id(self) -> int: ...
    @property
    def domain(self) -> str: ...
    @property
    def observation(self) -> str: ...
    @property
    def valence(self) -> float: ...
    @property
    def timestamp(self) -> int: ...

class PyCategory:
    @property
    def id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def prototype_node(self) -> int: ...
    @property
    def member_count(self) -> int: ...
    @property
    def created_at(self) -> int: ...
    @property
    def last_updated(self) -> int: ...
    @property
    def stability(self) -> float: ...
    @property
    def parent_id(self) -> int | None: ...

class PyLink:
    @property
    def id(self) -> int: ...
    @property
    def source_type(self) -> str: ...
    @property
    def source_id(self) -> int: ...
    @property
    def target_type(self) -> str: ...
    @property
    def target_id(self) -> int: ...
    @property
    def link_type(self) -> str: ...
    @property
    def forward_weight(self) -> float: ...
    @property
    def backward_weight(self) -> float: ...
    @property
    def created_at(self) -> int: ...
    @property
    def last_activated(self) -> int: ...
    @property
    def activation_count(self) -> int: ...

# ---------------------------------------------------------------------------
# Inputs (constructible, attributes settable).

class PyNewEpisode:
    content: str
    role: str  # "user", "assistant" or "system"; checked by `Kovra.store_episode`
    session_id: str
    timestamp: int  # Unix seconds
    embedding: list[float] | None  # given: stored as the episode's vector (else the embedder's, if any)
    def __init__(
        self, content: str, role: str, session_id: str, timestamp: int, *, embedding: Sequence[float] | _Buffer | None = None
    ) -> None: ...

class PyQuery:
    text: str
    max_results: int
    embedding: list[float] | None  # the vector channel's query; else the embedder's vector of `text`
    match: str  # "all": every word must occur (episodes only); "any": BM25 over the distinct words
    session_id: str | None  # restricts the full-text channel to one session
    since: int | None  # restricts the full-text channel: timestamp >= since
    until: int | None  # restricts the full-text channel: timestamp <= until
    exclude: list[str] | None  # results containing any of these (case-insensitively) are removed
    now: int | None  # Unix seconds used as now by the recency factor; default the clock
    weights: list[float] | None  # fusion weights of the full-text, vector and graph lists (default 1.0 each)
    kinds: list[str] | None  # only results of these kinds: "episode", "semantic", "preference"
    def __init__(
        self,
        text: str,
        max_results: int = 5,
        *,
        embedding: Sequence[float] | _Buffer | None = None,
        match: str = 'all',
        session_id: str | None = None,
        since: int | None = None,
        until: int | None = None,
        exclude: Sequence[str] | None = None,
        now: int | None = None,
        weights: Sequence[float] | _Buffer | None = None,
        kinds: Sequence[str] | None = None,
    ) -> None: ...

class PyInteraction:
    text: str
    role: str
    session_id: str
    timestamp: int
    def __init__(self, text: str, role: str, session_id: str, timestamp: int) -> None: ...

class PyKnowledgeFilter:
    node_type: str | None  # "fact", "relationship", "event" or "concept"; checked by `Kovra.knowledge`
    min_confidence: float | None
    limit: int | None
    category: str | None  # a category label
    def __init__(
        self,
        node_type: str | None = None,
        min_confidence: float | None = None,
        limit: int | None = None,
        category: str | None = None,
    ) -> None: ...
