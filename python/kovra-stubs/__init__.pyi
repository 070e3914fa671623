# Type stubs of the extension module `kovra`, shipped as the stub-only
# package `kovra-stubs` (PEP 561), which type checkers find in site-packages.
#
# tests/python/test_stubs.py checks this file against the built module: every
# class, method, argument name, argument default, docstring and attribute here
# must match what the module really has.
from collections.abc import Callable, Iterable, Mapping, Sequence
from datetime import datetime, timedelta
from os import PathLike
from typing import Any, Literal, Protocol

__version__: str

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

# A vector is any sequence of numbers, or a float32 buffer (a numpy array, array('f'), a memoryview).
class _Buffer(Protocol):
    def __buffer__(self, flags: int, /) -> memoryview: ...

class _ImpressionLike(Protocol):
    @property
    def observation(self) -> str: ...  # required
    # Optional: domain (str, default "general"), valence (float, default 0.0).

# The results are Sequence (covariant), so that a provider returning its own
# list[MyNode] conforms. The episodes argument is always a new list; a provider
# may declare it as list[PyEpisode] or Sequence[PyEpisode].
class _ConsolidationProvider(Protocol):
    def extract_knowledge(self, episodes: list[PyEpisode], /) -> Sequence[_NodeLike]: ...
    def extract_impressions(self, interaction: PyInteraction, /) -> Sequence[_ImpressionLike]: ...
    def detect_contradiction(self, a: PySemanticNode, b: PySemanticNode, /) -> bool: ...

# What `Kovra.export` accepts besides a path: an open text file, io.StringIO...
class _Writer(Protocol):
    def write(self, text: str, /) -> object: ...

# ---------------------------------------------------------------------------

class Kovra:
    """A memory store: wraps the core store handle and the current consolidation
    provider.

    The store changes its SQLite connection through the handle itself (interior
    mutability), so the query and store methods need only shared access to this
    object and may run while another call is in progress (for example from a
    provider callback). Only `set_consolidation_provider` needs exclusive access.
    A store may be used only on the thread that created it.

    Kovra(path) opens (or creates) a plain store in the database file at
    `path`, a str or os.PathLike; Kovra.open_encrypted(path, key) an encrypted
    one; Kovra.in_memory() a private store in memory.

    read_only (keyword-only): open an existing store for reading only (a
    read-only file or file system will do); queries then skip their writes,
    and every writing method raises kovra.DatabaseError.

    secure_delete (keyword-only): True (the default) makes every delete
    overwrite what it removes, in the file and in its full-text indexes, so
    that no deleted text remains in its bytes. False keeps deleted text in
    free space until it is reused, for deletes many times faster (see
    "Forgetting and privacy" in the README); the indexes keep that setting
    in the file until the store is opened with True again.

    check_same_thread (keyword-only, as in sqlite3): True (the default) binds
    the store to the creating thread; a call from any other thread raises
    kovra.FatalError, which derives from BaseException. False lets any thread
    use the store (asyncio.to_thread, a thread pool): its calls are serialised,
    one at a time, and a provider callback may still call the store. A model
    call holds no lock: while a provider's method or the embedder runs, other
    threads' calls proceed (close() and replacing the provider or embedder
    wait for it). A call from another thread that an export writer or import
    source waits for (inside their transaction) cannot have the store: after
    waiting 5 s it raises RuntimeError (already borrowed) rather than waiting
    for ever.

    While the store works (queries, storing, the lifecycle stages, purges,
    opening, waiting on the database lock), other Python threads run; the
    provider's methods run with the interpreter lock held as usual.

    close() releases the file; the store also closes when the last reference
    to it goes. `with store:` does not close it: use
    `with contextlib.closing(Kovra(path)) as store:` for that.

    Failures raise subclasses of kovra.Error (each also a RuntimeError)."""

    def __init__(
        self, path: str | PathLike[str], *, check_same_thread: bool = True, read_only: bool = False,
        secure_delete: bool = True,
    ) -> None:
        """Open (or create) a plain store in the database file at `path`."""
    @staticmethod
    def in_memory(*, check_same_thread: bool = True) -> Kovra:
        """A new, empty store on a private in-memory database; each call gives
        an independent one. check_same_thread: as for Kovra(path)."""
    @staticmethod
    def open_encrypted(
        path: str | PathLike[str], key: str, *, check_same_thread: bool = True, read_only: bool = False,
        secure_delete: bool = True,
    ) -> Kovra:
        """Open (or create) a store in the file at `path` (str or os.PathLike),
        encrypted under the passphrase `key`. check_same_thread, read_only and
        secure_delete: as for Kovra(path). A key holding a NUL character raises
        ValueError; an empty key kovra.InvalidInputError, before the file is touched.

        Raises kovra.InvalidInputError (a RuntimeError) "invalid input: wrong
        encryption key or not an encrypted database" when the key does not open
        the file, kovra.DatabaseError when the file cannot be opened."""
    def rekey(self, new_key: str) -> None:
        """Change the passphrase of the open store to `new_key`; the file then
        opens with open_encrypted(path, new_key). Returns None. Raises
        kovra.DatabaseError when the database refuses it or the store was not
        opened with a key ("... the store is not encrypted ..."),
        kovra.InvalidInputError for an empty key."""
    def close(self) -> None:
        """Close the database file and release the provider. Every later call
        raises kovra.DatabaseError ("cannot operate on a closed store"); closing
        again does nothing. Returns None. Raises RuntimeError (already borrowed)
        when called while another call of this store is running, such as from a
        provider callback."""
    def __enter__(self) -> Kovra:
        """Returns the store itself."""
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]:
        """Returns False, so an exception raised in the block propagates. It
        does not close the store, which stays usable after the block: use
        `with contextlib.closing(store):` to close it at the end."""

    # Memory.
    def store_episode(self, episode: PyNewEpisode) -> int:
        """Store a new episode.  Accepts a `NewEpisode` object.

        Returns the new episode's id (int). Raises kovra.InvalidInputError (a
        ValueError) for an unknown role, kovra.InvalidInputError for blank content
        or session id or content over 100 KB, kovra.DatabaseError when it cannot be
        written. Nothing is stored when it raises.

        The episode's vector is its `embedding`, else the installed embedder's;
        a vector must have the dimension of the store's others (ValueError)."""
    def store_episodes(self, episodes: Sequence[PyNewEpisode]) -> list[int]:
        """Store a list of `NewEpisode` objects in one transaction: all or none.

        Returns the new ids (ints) in order. The embedder, when one is set, is
        called once for the whole list; a vector, given or embedded, must have
        the dimension of the store's others and of the list's first. Raises
        TypeError or kovra.InvalidInputError naming the first bad item
        ("episodes[2]: ...") before anything is written, kovra.DatabaseError
        when they cannot be written. Nothing is stored when it raises."""
    def query(self, q: PyQuery) -> list[PyScoredMemory]:
        """Query memories.  Accepts a `Query` object.

        Returns a list of PyScoredMemory, best first (at most q.max_results).
        Being retrieved strengthens what it returns and links the results to each
        other. Raises kovra.InvalidInputError for empty text, a zero max_results or
        text over 100 KB.

        `PyQuery`'s keyword-only arguments: `match="any"` ranks episodes,
        knowledge and preferences by BM25 over the question's words (stemmed, stop
        words dropped) instead of requiring every word, and fuses the channels by
        their scores, not their ranks; `embedding` (or the installed embedder)
        feeds the vector channel; `session_id`, `since` and `until` restrict every
        channel to the episodes within them; `exclude` removes results that contain a term; `now`
        replaces the clock; `weights` scales the full-text, vector and graph lists
        in the fusion; `kinds` keeps only those kinds. Each result tells its
        `channels`, `bm25_score` and `similarity`."""
    def query_many(self, queries: Sequence[PyQuery]) -> list[list[PyScoredMemory]]:
        """Answer a list of `PyQuery` objects in one call.

        Returns a list with one list of PyScoredMemory per query, in order: item i
        is what query(queries[i]) returns after the queries before it (each sees
        the strengthening done by the earlier ones). The vector channels of all
        the queries are searched together, as one matrix product, and the
        installed embedder is called once for every query it must embed. Raises
        TypeError or kovra.InvalidInputError naming the first bad item
        ("queries[2]: ...") before any query runs; nothing is strengthened when
        it raises."""
    def knowledge(self, filter: PyKnowledgeFilter | None = None) -> list[PySemanticNode]:
        """Get semantic knowledge nodes with optional filtering.

        Returns a list of PySemanticNode, most confident first; `filter` is a
        PyKnowledgeFilter or None (its metadata lists one scope). Raises
        kovra.InvalidInputError (a ValueError) for
        an unknown filter node_type."""
    def knowledge_breakdown(self) -> dict[str, int]:
        """Count semantic nodes grouped by type.  Returns `{type_str: count}`.

        Types without nodes are absent."""
    def neighbors(self, node_type: str, node_id: int, depth: int | None) -> list[tuple[str, int, float]]:
        """Get graph neighbours of a node.  `node_type` is one of:
        "episode", "semantic", "preference", "category".

        Returns a list of (node_type, id, activation) tuples, most activated
        first; `depth` None means 1. Raises kovra.InvalidInputError (a ValueError)
        for an unknown node_type."""
    def strongest_link(self) -> tuple[tuple[str, int], tuple[str, int], float] | None:
        """Return the strongest link in the graph as
        `((src_type, src_id), (dst_type, dst_id), weight)`, or `None`.

        Returns None when the store has no links."""
    def episodes_by_session(self, session_id: str) -> list[PyEpisode]:
        """All episodes belonging to a session, ordered by timestamp.

        Returns a list of PyEpisode (empty for an unknown session)."""
    def unconsolidated_episodes(self, limit: int | None = None) -> list[PyEpisode]:
        """Episodes not yet consolidated into semantic nodes.

        Returns a list of PyEpisode, oldest first, at most `limit`
        (None: all)."""
    def get_episode(self, episode_id: int) -> PyEpisode | None:
        """The episode with this id, as a `PyEpisode`, or None when there is none
        (never stored, or deleted). Raises TypeError or OverflowError for an id
        that is not a 64-bit int, DatabaseError when the database fails."""
    def get_node(self, node_id: int) -> PySemanticNode | None:
        """The semantic node with this id, as a `PySemanticNode`, or None when there
        is none. Follow its `source_episodes` with `get_episode`. A node merged
        into another by transformation is still returned. Raises TypeError or
        OverflowError for an id that is not a 64-bit int, DatabaseError when the
        database fails."""
    def get_preference(self, preference_id: int) -> PyPreference | None:
        """The preference with this id, as a `PyPreference`, or None when there
        is none (never crystallized, or deleted). Raises TypeError or
        OverflowError for an id that is not a 64-bit int, DatabaseError when the
        database fails."""
    def update_node(
        self,
        node_id: int,
        *,
        content: str | None = None,
        confidence: float | None = None,
        embedding: Sequence[float] | None = None,
    ) -> PySemanticNode:
        """Correct a semantic node: replace its content and/or its confidence (an
        argument left None keeps the value). With `embedding` (a sequence of
        floats) that vector replaces the node's; otherwise new content is
        re-embedded when the store has an embedder, and the old vector is kept
        when it has none or its embedder raises an Exception (a KeyboardInterrupt
        or SystemExit there changes nothing and propagates). One transaction.
        Returns the updated `PySemanticNode`. Raises NotFoundError ("not found:
        semantic node 7") when there is no such node, InvalidInputError ("invalid
        input: ...") for blank content or content over 100 KB, a confidence
        outside [0, 1] or a vector,
        given or embedded, that is empty, holds a NaN or an infinity, or has
        another dimension than the store's (nothing changes then), TypeError
        for arguments of the wrong type."""
    def add_knowledge(
        self,
        content: str,
        *,
        node_type: str = 'fact',
        confidence: float = 1.0,
        source_episodes: Sequence[int] = (),
        embedding: Sequence[float] | _Buffer | None = None,
        supersedes: Sequence[int] = (),
        metadata: Mapping[str, str | int | float | bool] | None = None,
    ) -> int:
        """Store a piece of knowledge directly, as consolidation stores a provider's.

        The node is embedded by the store's embedder when no `embedding` is given,
        causally linked to its `source_episodes` (whose latest timestamp becomes
        its observed_at), placed in a category, and, when the provider was
        installed with resolve_contradictions=True, compared with the current
        knowledge like a consolidated node. Each node id in `supersedes` is
        replaced by it (its superseded_by names the new node). `metadata` is its
        scope, a dict like an episode's metadata (None: the pairs all of its
        source episodes share); PyQuery(metadata=...), PyKnowledgeFilter(metadata=...)
        and forget_scope match it. One transaction.
        Returns the new node's id. Raises InvalidInputError for blank content, a
        confidence outside [0, 1], an unknown node_type or a vector that cannot
        join the store's; NotFoundError for a source episode or superseded node
        that does not exist; ProviderError when the provider fails a judgement;
        TypeError for arguments of the wrong type. Nothing is stored when it raises."""
    def node_history(self, node_id: int) -> list[PySemanticNode]:
        """The versions of a piece of knowledge, newest first.

        Returns a list of PySemanticNode: the current version (reached from
        `node_id` through superseded_by), then the versions it replaced. A node
        never superseded and superseding nothing gives a list of itself.
        Raises NotFoundError when there is no such node."""

    # The provider.
    def set_consolidation_provider(self, provider: _ConsolidationProvider, *, resolve_contradictions: bool = False) -> None:
        """Replace the consolidation provider.  Pass a Python object that
        implements the provider protocol (duck-typed: needs `extract_knowledge`,
        `extract_impressions`, and `detect_contradiction` methods).

        The protocol: extract_knowledge(episodes: list[PyEpisode]) returns a
        sequence of node-like objects (attributes content, node_type, confidence,
        source_episodes, embedding); extract_impressions(interaction) a sequence of
        impression-like objects (observation, domain, valence);
        detect_contradiction(a, b) a bool. Nothing is checked here. Returns None.

        With resolve_contradictions=True, consolidation (and add_knowledge) asks
        detect_contradiction(existing, new) about each new node and the few current
        nodes most like it (by embedding and by words, at most five, plus the other
        new nodes of the batch); of a contradicting pair, the node whose source
        episodes are older is superseded by the other. A node not yet stored is
        passed with id 0. A provider that raises or answers anything but a bool
        fails the consolidation (ProviderError) and nothing is written.
        Raises RuntimeError (already borrowed) when called while another call of
        this store is running, such as from a provider callback."""
    def set_embedder(
        self, embed: Callable[[list[str]], Sequence[Sequence[float] | _Buffer] | _Buffer] | None, *, name: str | None = None
    ) -> None:
        """Install the embedder: a callable taking a list of texts and returning
        one vector per text (sequences of numbers or float32 arrays).  It embeds
        episodes stored and queries made without an `embedding`, the
        knowledge a consolidation provider returns without one, and the new
        content `update_node` is given without one.  `name` is
        recorded as the model of the embeddings it makes.  `None` removes it.
        Every vector must have the dimension of those already stored."""

    # Maintenance and administration.
    def categories(self, min_stability: float | None = None) -> list[PyCategory]:
        """Get categories with optional minimum stability threshold.

        Returns a list of PyCategory, most stable first."""
    def subcategories(self, parent_id: int) -> list[PyCategory]:
        """Get subcategories of a parent category.

        Returns a list of PyCategory with that parent, largest first."""
    def node_category(self, node_id: int) -> PyCategory | None:
        """Get the category a semantic node belongs to, if any.

        Returns a PyCategory, or None."""
    def preferences(self, domain: str | None = None) -> list[PyPreference]:
        """Get crystallized preferences, optionally filtered by domain.

        Returns a list of PyPreference."""
    def node_content(self, node_type: str, node_id: int) -> str | None:
        """Resolve a node to a short content string (first ~30 chars), or `None`.

        Raises kovra.InvalidInputError (a ValueError) for an unknown node_type."""
    def status(self) -> PyMemoryStatus:
        """Counts of everything the store holds. Returns a PyMemoryStatus."""
    def consolidate(self) -> PyConsolidationReport:
        """Run consolidation (episodic -> semantic) using the stored provider.

        Takes the ten oldest unconsolidated episodes (if at least three) to the
        provider's extract_knowledge, in one transaction. Returns a
        PyConsolidationReport (episodes_processed 0 when there was nothing to do).
        Episodes another consolidation on this store is asking about meanwhile
        (another thread's) are passed over for the next ones.
        Raises kovra.ProviderError when the provider fails (its exception is the
        __cause__; nothing is written); a KeyboardInterrupt or SystemExit raised by
        the provider propagates as itself, after the rollback."""
    def consolidate_all(
        self,
        *,
        progress: Callable[[int, int], object] | None = None,
        max_seconds: float | None = None,
    ) -> PyConsolidationReport:
        """Consolidate batch after batch until the backlog is drained.

        Runs `consolidate()` (each batch in its own transaction) until fewer
        than three episodes are waiting, or until `max_seconds` (a number of
        seconds, checked after each batch: at least one batch runs) have
        passed. After each batch `progress(done, remaining)` is called when
        given: the episodes processed so far and those still waiting (counted
        at the start, less those done). A provider that extracts nothing runs
        one batch. Returns one PyConsolidationReport, the sum of the batches.

        Ctrl-C, or an exception raised by `progress`, stops the run between
        two batches and is raised once the last batch is committed; a failing
        batch raises as consolidate() does. Either way the batches committed
        before stay done. Raises TypeError when `progress` is not callable and
        ValueError for a negative `max_seconds`."""
    def backlog(self) -> int:
        """The number of episodes waiting for consolidation (those that
        `unconsolidated_episodes()` lists). Returns an int."""
    def transform(self) -> PyTransformationReport:
        """Run transformation (dedup, decay, prune).

        Also discovers, merges, dissolves and splits categories. Returns a
        PyTransformationReport."""
    def forget(self) -> PyForgettingReport:
        """Run forgetting (decay weak nodes).

        Returns a PyForgettingReport."""
    def dream(self, *, interaction: PyInteraction | None = None) -> PyDreamReport:
        """Run full dream cycle (consolidate + transform + forget).

        With `interaction` (a `PyInteraction`), the cycle also perfumes it
        between consolidation and transformation, as `observe` does, and the
        report's `perfuming` holds the counts; otherwise `perfuming` is None.
        Each stage in its own transaction, stopping at the first failure (see
        consolidate).
        Returns a `PyDreamReport`. Raises TypeError when `interaction` is not a
        `PyInteraction` and InvalidInputError for an unknown role word."""
    def observe(self, interaction: PyInteraction) -> PyPerfumingReport:
        """Perfume one interaction: ask the provider's `extract_impressions`
        for the impressions it leaves, store them, and crystallize or
        reinforce the preferences of every domain that has gathered five or
        more impressions (see `preferences()`), in one transaction.
        Returns a `PyPerfumingReport`. Raises TypeError when `interaction` is
        not a `PyInteraction`, InvalidInputError for an unknown role word,
        ProviderError when the provider fails and DatabaseError when the
        database fails (nothing is stored then)."""
    def purge_by_age(self, older_than: int) -> PyPurgeReport:
        """Delete all episodes older than the given Unix timestamp.

        Returns a PyPurgeReport."""
    def purge_by_weakness(self, _below_strength: float) -> PyPurgeReport:
        """Delete all nodes whose Hebbian strength is below `below_strength`.
        Note: purging offers no selection by strength, so this method cannot
        pick out weak nodes: it purges the ENTIRE store instead, whatever value
        is given (every episode, semantic node, impression, preference,
        embedding, link, node strength and category). The argument is still
        required and must convert to a float, but its value is not used.
        Use `purge_by_age` to delete only old episodes.

        Returns a PyPurgeReport."""
    def delete_episode(self, episode_id: int) -> PyPurgeReport:
        """Delete one episode with its embedding, its links and its strength, and
        record its deletion (a tombstone), in one transaction. Knowledge drawn
        from it stays (its `source_episodes` still name the id; `get_episode`
        then returns None).
        Returns a `PyPurgeReport` of the rows deleted. Raises NotFoundError
        ("not found: episode 7") when there is no such episode (nothing is
        written then) or DatabaseError when the database fails."""
    def delete_node(self, node_id: int) -> PyPurgeReport:
        """Delete one semantic node with its embedding, its links, its strength and
        its category membership, and record its deletion (a tombstone), in one
        transaction. A category it was the prototype of takes another member as
        prototype, or is dissolved when none remains.
        Returns a `PyPurgeReport` of the rows deleted. Raises NotFoundError
        ("not found: semantic node 7") when there is no such node (nothing is
        written then) or DatabaseError when the database fails."""
    def delete_preference(self, preference_id: int) -> PyPurgeReport:
        """Delete one preference with its embedding, its links and its strength,
        and the impressions it was drawn from that carry its text (those of its
        domain with the same observation), and record its deletion (a
        tombstone), in one transaction. Other impressions of the domain stay
        and may crystallize a preference again.
        Returns a `PyPurgeReport` of the rows deleted (`nodes_deleted` 1, the
        preference). Raises NotFoundError ("not found: preference 7") when
        there is no such preference (nothing is written then) or DatabaseError
        when the database fails."""
    def forget_session(self, session_id: str) -> PyPurgeReport:
        """Delete every episode of the session (exact match) as `delete_episode`
        does, with a tombstone each, in one transaction. A session with no
        episodes deletes nothing.
        Returns a `PyPurgeReport` of the rows deleted. Raises DatabaseError when
        the database fails (nothing is deleted then)."""
    def forget_scope(self, metadata: Mapping[str, str | int | float | bool]) -> PyPurgeReport:
        """Forget one scope whole (one user, say: {"user": "maya"}): every
        episode whose metadata holds every pair of `metadata`, and every semantic
        node, superseded or not, whose own scope does, deleted as `delete_episode`
        and `delete_node` delete (with their vectors, links and words, leaving no
        bytes behind) with a tombstone each, in one transaction. Knowledge shared
        with other scopes and preferences stay.
        Returns a `PyPurgeReport` of the rows deleted. Raises InvalidInputError
        ("invalid input: scope must not be empty") for an empty dict or None,
        TypeError for metadata that is not a dict of str keys to str, int, float
        or bool, DatabaseError when the database fails (nothing is deleted then)."""

    # The retention policy.
    def set_retention(
        self,
        *,
        max_age: int | timedelta | None = None,
        max_episodes: int | None = None,
        max_knowledge: int | None = None,
        keep_retrieved_within: int | timedelta | None = None,
        max_tombstone_age: int | timedelta | None = None,
    ) -> None:
        """Store the retention policy that `forget()` and `dream()` apply, in the
        file itself, so that every process opening the store applies it. Each
        call replaces the whole policy; with no argument it is removed (nothing
        then expires, as without a policy).

        - `max_age` (seconds, or a datetime.timedelta): episodes stamped longer
          ago than this are deleted.
        - `max_episodes`: beyond this many episodes, the oldest are deleted.
        - `max_knowledge`: beyond this many semantic nodes, the weakest are
          deleted (retrieval strength x storage strength x confidence).
        - `keep_retrieved_within` (seconds, or a timedelta): what a query
          retrieved this recently is spared by all three.
        - `max_tombstone_age` (seconds, or a timedelta): tombstones, the rows
          noting each deletion (no content), older than this are deleted, so
          that a store under a policy stops growing; without it they are kept
          for good, and an export lists them.

        An episode no consolidation has yet offered to a provider is never
        expired; only when no provider is installed does it go, once older
        than twice `max_age`. Deletions go through the same cascade as
        `delete_episode` and `delete_node`, with a tombstone (reason
        "retention"). Raises ValueError for a negative limit, TypeError for one
        that is not an int (or a timedelta for a duration), DatabaseError when the
        database fails (nothing is stored then)."""
    def retention(self) -> dict[str, int | None]:
        """The stored retention policy, as a dict of `max_age`, `max_episodes`,
        `max_knowledge`, `keep_retrieved_within` and `max_tombstone_age`
        (durations in seconds),
        each None when not set. Raises DatabaseError when the database fails."""

    # Export and import.
    def export(self, target: str | PathLike[str] | _Writer, *, embeddings: bool = True) -> PyMemoryStatus:
        """Write the whole memory as JSON Lines: a header line, then one JSON object
        per stored row (episodes with their metadata, semantic nodes, categories,
        impressions, preferences, embeddings, links and node strengths), ids
        included, from one consistent snapshot.

        `target` is a file path (str or os.PathLike; the file is written beside it,
        readable by its owner only (mode 0600), and renamed into place once
        complete; a FIFO or a character device is written to directly, and any
        other target that is not a regular file, a symbolic link included, is
        refused with OSError) or an object with a `write(str)`
        method (an open text file, io.StringIO). With `embeddings=False` the
        vectors are left out (smaller, but an import then has no vector search).
        The export of an encrypted store is plain text: protect the file.
        Returns a `PyMemoryStatus` counting the records written. Raises TypeError
        for another kind of target, OSError when the file cannot be written,
        DatabaseError (a RuntimeError) when the database fails, and passes on
        what the writer raises."""
    def import_from(self, source: str | PathLike[str] | Iterable[str], *,
                    accept_version_1: bool = False) -> PyMemoryStatus:
        """Rebuild the memory from an `export`: every record is stored with its id,
        so queries over the imported store give the results the exported store
        gave, and ids the exported store gave out are not given again. The store
        must be empty (a new file, or `Kovra.in_memory()`); this is also the way
        into an encrypted store (`Kovra.open_encrypted`).

        `source` is a file path (str or os.PathLike) or an iterable of str lines
        (an open text file). Every record is checked as a write would be, and
        everything is stored in one transaction: on any failure nothing is.
        A file cut short is refused by its end record ("export is incomplete:
        expected 62 links, read 4"). Files of format version 1, from earlier
        releases, have no end record: they are refused unless
        `accept_version_1=True`, which imports them without that check.
        Returns a `PyMemoryStatus` counting the records read. Raises TypeError
        for another kind of source, OSError when the file cannot be read,
        InvalidInputError (a RuntimeError and ValueError; "invalid input: line 7:
        ...") for a malformed or incomplete file or a store that is not empty,
        DatabaseError when the database fails, and passes on what the iterable
        raises."""

    # Vector index.
    def set_vector_index(
        self,
        kind: Literal["exact", "hnsw"],
        *,
        m: int = 16,
        ef_construction: int = 200,
        ef: int = 64,
        exact_below: int = 20000,
    ) -> None:
        """Choose the index of the vector channel, for every process that opens the
        file: "exact" (the default), a scan of every stored vector, or "hnsw",
        an approximate graph kept inside the store file (encrypted with it) and in
        step with every writer's changes. The graph's candidates are ranked by
        their cosine similarity, computed again in double precision from the
        graph's copy of each vector: the similarities are the exact scan's (within
        a rounding) and only the set of results is approximate; stores holding
        fewer than `exact_below` vectors keep the exact scan.
        `m`: links per node (2 to 4096); `ef_construction`: candidates kept while
        linking a node; `ef`: candidates kept while searching (larger finds more
        of the true nearest, slower). A setting left out keeps the store's value
        (the default shown when it holds none). Choosing "hnsw" builds the
        graph from every stored vector and stores it, in one transaction that
        holds the write lock meanwhile (minutes at a million vectors); changing
        only `ef` or `exact_below` rebuilds nothing. "exact" drops the graph.
        Raises InvalidInputError (a ValueError) for another kind or a value out of
        range, DatabaseError when the store is read-only or the database fails
        (nothing changes then)."""
    def vector_index(self) -> dict[str, str | int]:
        """The store's choice of vector index, as a dict: {"kind": "exact"}, or
        {"kind": "hnsw"} with its "m", "ef_construction", "ef" and
        "exact_below", and "repaired" (why) when the file's settings were
        damaged and the defaults stand in for them. Raises DatabaseError
        when the database fails."""

# ---------------------------------------------------------------------------
# Reports (read-only).

class PyConsolidationReport:
    """What one consolidation did (Kovra.consolidate, PyDreamReport.consolidation):
    episodes_processed (0 when there was nothing to do), nodes_created,
    links_created, categories_assigned. Read-only. Also contradictions_resolved:
    the nodes newer knowledge superseded (0 unless the provider was installed
    with resolve_contradictions=True)."""
    @property
    def episodes_processed(self) -> int: ...
    @property
    def nodes_created(self) -> int: ...
    @property
    def links_created(self) -> int: ...
    @property
    def categories_assigned(self) -> int: ...
    @property
    def contradictions_resolved(self) -> int: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyPerfumingReport:
    """What perfuming an interaction did (PyDreamReport.perfuming):
    impressions_stored, preferences_crystallized, preferences_reinforced.
    Read-only."""
    @property
    def impressions_stored(self) -> int: ...
    @property
    def preferences_crystallized(self) -> int: ...
    @property
    def preferences_reinforced(self) -> int: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyTransformationReport:
    """What one transformation did (Kovra.transform, PyDreamReport.transformation):
    duplicates merged, links decayed and pruned, preferences decayed,
    impressions pruned, categories discovered, merged, dissolved and split.
    Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyForgettingReport:
    """What one forgetting run did (Kovra.forget, PyDreamReport.forgetting):
    nodes_decayed, nodes_archived, and what the retention policy removed:
    episodes_expired, nodes_expired, tombstones_expired. Read-only."""
    @property
    def nodes_decayed(self) -> int: ...
    @property
    def nodes_archived(self) -> int: ...
    @property
    def episodes_expired(self) -> int: ...
    @property
    def nodes_expired(self) -> int: ...
    @property
    def tombstones_expired(self) -> int: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyDreamReport:
    """What one dream cycle did (Kovra.dream): the report of each stage;
    perfuming is None when the cycle was given no interaction. Read-only."""
    @property
    def consolidation(self) -> PyConsolidationReport: ...
    @property
    def perfuming(self) -> PyPerfumingReport | None: ...
    @property
    def transformation(self) -> PyTransformationReport: ...
    @property
    def forgetting(self) -> PyForgettingReport: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyPurgeReport:
    """What a purge deleted (Kovra.purge_by_age, Kovra.purge_by_weakness):
    episodes, nodes, links and embeddings. Read-only."""
    @property
    def episodes_deleted(self) -> int: ...
    @property
    def nodes_deleted(self) -> int: ...
    @property
    def links_deleted(self) -> int: ...
    @property
    def embeddings_deleted(self) -> int: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyMemoryStatus:
    """Counts of everything a store holds (Kovra.status). Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

# ---------------------------------------------------------------------------
# Records (read-only).

class PyEpisode:
    """One stored turn of a conversation: id, content, role ("user",
    "assistant" or "system"), session_id and timestamp (Unix seconds),
    and metadata (a new dict on every read; {} when it has none).
    A copy: it stays valid after the store is gone. Read-only."""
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
    @property
    def metadata(self) -> dict[str, str | int | float | bool]:
        """the episode's metadata, a new dict on every read"""
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyScoredMemory:
    """One query result (Kovra.query): content, score (comparable within one
    result list only), the node it came from as (node_type, node_id), role
    (episodes only, else None) and timestamp; channels, the channels that
    found it ("full_text", "vector", "graph"), with bm25_score and
    similarity, those channels' own scores (None where one did not find it).
    Read-only. Also stale, True for superseded knowledge and for a turn all of
    whose knowledge has since been superseded (it ranks below current
    evidence); and what loading it read: session_id (episodes), confidence
    (knowledge, preferences) and knowledge_type (knowledge), else None."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""
    @property
    def stale(self) -> bool:
        """True for superseded knowledge and for a turn all of whose knowledge was superseded"""
    @property
    def session_id(self) -> str | None:
        """the episode's session, None for other kinds"""
    @property
    def confidence(self) -> float | None:
        """the confidence of knowledge or a preference, None for episodes"""
    @property
    def knowledge_type(self) -> str | None:
        """the type of knowledge ("fact", ...), None for other kinds"""

class PySemanticNode:
    """A piece of knowledge distilled by consolidation: id, content, node_type
    ("fact", "relationship", "event" or "concept"), confidence, the
    source_episodes it was drawn from, created_at, last_corroborated and
    corroboration_count. Read-only. Also observed_at, when the user said it
    (the latest timestamp of its source episodes; None without them), and
    superseded_by, the id of the node that replaced it (None while current)."""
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
    @property
    def observed_at(self) -> int | None: ...
    @property
    def superseded_by(self) -> int | None: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyPreference:
    """A preference crystallised from impressions: id, domain, preference,
    confidence, evidence_count, first_observed, last_reinforced. Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyImpression:
    """An observation about the user: id, domain, observation, valence,
    timestamp. Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyCategory:
    """A category emerged over knowledge: id, label, prototype_node,
    member_count, created_at, last_updated, stability, parent_id (None for a
    top-level category). Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyLink:
    """A weighted link between two nodes: the source and target as (type, id),
    link_type, forward and backward weights, created_at, last_activated,
    activation_count. Read-only."""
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
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

# ---------------------------------------------------------------------------
# Inputs (constructible, attributes settable).

class PyNewEpisode:
    """An episode to store with Kovra.store_episode: content, role ("user",
    "assistant" or "system", checked when stored), session_id and
    timestamp (Unix seconds), and optionally metadata: a dict of str keys to
    str, int, float or bool values, kept with the episode and matched by
    PyQuery(metadata=...); embedding, its vector if given (else the store's
    embedder makes one, if installed). The attributes may be changed.
    Keyword-only context: topics and entities (lists of str) and sentiment
    (a finite float), which the rerank matches against a query's; and
    preceding_episode, the id of the turn before this one, which gets a
    temporal link to it. The timestamp may also be given as a float (whole
    seconds, rounded down) or an aware datetime; it reads back as an int."""
    content: str
    role: str  # "user", "assistant" or "system"; checked by `Kovra.store_episode`
    session_id: str
    timestamp: int  # Unix seconds
    metadata: dict[str, str | int | float | bool]  # stored with the episode; {} when none
    embedding: list[float] | None  # given: stored as the episode's vector (else the embedder's, if any)
    topics: list[str] | None
    entities: list[str] | None  # the entities the episode mentions
    sentiment: float | None
    preceding_episode: int | None  # the turn before this one: a temporal link from it to this episode
    def __init__(
        self,
        content: str,
        role: str,
        session_id: str,
        timestamp: int | float | datetime,
        *,
        metadata: Mapping[str, str | int | float | bool] | None = None,
        embedding: Sequence[float] | _Buffer | None = None,
        topics: Sequence[str] | None = None,
        entities: Sequence[str] | None = None,
        sentiment: float | None = None,
        preceding_episode: int | None = None,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyQuery:
    """A query for Kovra.query: the text and the most results to return. The
    attributes may be changed. Keyword-only: metadata (a scope of key/value
    pairs that every returned episode's metadata holds, and every returned
    node's own scope: see Kovra.add_knowledge; preferences are left out),
    embedding (the
    query's vector), match ("all" words, the default, or "any" word),
    session_id, since and until (bounds of every channel), exclude
    (terms whose results are removed), now (Unix seconds), weights (full
    text, vector, graph) and kinds ("episode", "semantic", "preference").
    Its context, matched against each memory's by the rerank: topics,
    entities and sentiment.
    A channel of weight 0 is not run; with an embedding the text may be
    empty (a query by the vector alone). reinforce=False makes a query that
    changes nothing in the store (no strengthening, links or suppression).
    include_superseded=True also finds knowledge that newer knowledge replaced."""
    text: str
    max_results: int
    metadata: dict[str, str | int | float | bool]  # the query's scope; {} for everything
    embedding: list[float] | None  # the vector channel's query; else the embedder's vector of `text`
    match: str  # "all": every word must occur (episodes only); "any": BM25 over the distinct words
    session_id: str | None  # restricts the full-text channel to one session
    since: int | None  # restricts the full-text channel: timestamp >= since
    until: int | None  # restricts the full-text channel: timestamp <= until
    exclude: list[str] | None  # results containing any of these (case-insensitively) are removed
    now: int | None  # Unix seconds used as now by the recency factor; default the clock
    weights: list[float] | None  # fusion weights of the full-text, vector and graph lists (default 1.0 each)
    kinds: list[str] | None  # only results of these kinds: "episode", "semantic", "preference"
    reinforce: bool  # False: being retrieved writes nothing (the store is left as it was)
    topics: list[str] | None
    entities: list[str] | None  # the entities the query mentions
    sentiment: float | None
    include_superseded: bool  # also knowledge that newer knowledge replaced
    def __init__(
        self,
        text: str,
        max_results: int = 5,
        *,
        metadata: Mapping[str, str | int | float | bool] | None = None,
        embedding: Sequence[float] | _Buffer | None = None,
        match: str = 'all',
        session_id: str | None = None,
        since: int | None = None,
        until: int | None = None,
        exclude: Sequence[str] | None = None,
        now: int | None = None,
        weights: Sequence[float] | _Buffer | None = None,
        kinds: Sequence[str] | None = None,
        reinforce: bool = True,
        topics: Sequence[str] | None = None,
        entities: Sequence[str] | None = None,
        sentiment: float | None = None,
        include_superseded: bool = False,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyInteraction:
    """One exchange handed to a provider's extract_impressions: text, role,
    session_id, timestamp. The attributes may be changed."""
    text: str
    role: str
    session_id: str
    timestamp: int
    def __init__(self, text: str, role: str, session_id: str, timestamp: int) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

class PyKnowledgeFilter:
    """What Kovra.knowledge lists: node_type, min_confidence, limit and category
    (a label); None leaves a criterion out. Keyword-only: metadata, a scope
    (a dict like an episode's metadata): only knowledge whose own scope holds
    every pair. The attributes may be changed."""
    node_type: str | None  # "fact", "relationship", "event" or "concept"; checked by `Kovra.knowledge`
    min_confidence: float | None
    limit: int | None
    category: str | None  # a category label
    metadata: dict[str, str | int | float | bool]  # the scope listed; {} for every scope
    def __init__(
        self,
        node_type: str | None = None,
        min_confidence: float | None = None,
        limit: int | None = None,
        category: str | None = None,
        *,
        metadata: Mapping[str, str | int | float | bool] | None = None,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The attributes as a new dict of plain values, ready for json.dumps:
        str, int, float, bool, None, lists and dicts (a nested report as its
        own dict, a tuple as a list)."""

# ---------------------------------------------------------------------------
# Exceptions.

class Error(Exception):
    """Base class of the errors this module raises for failed operations.

    Catch it to handle any failure of the store; catch a subclass to handle
    one kind. Each subclass also derives from the built-in exception that
    kind was raised as before these classes existed, so `except
    RuntimeError:` keeps working. The message is the error's display text."""

class DatabaseError(Error, RuntimeError):
    """The database failed: the file could not be opened, read or written, was
    locked for too long, or the store was already closed. Message: "database
    error in ...". Also a RuntimeError."""

class NotFoundError(Error, RuntimeError):
    """A record the operation needs does not exist. Message: "not found: ...".
    Also a RuntimeError."""

class ProviderError(Error, RuntimeError):
    """The consolidation provider failed: one of its methods raised, or returned
    something unusable. Message: "provider error: <type>: <text>"; the
    provider's own exception, when there is one, is the __cause__. The
    operation's transaction was rolled back. Also a RuntimeError."""

class InvalidInputError(Error, RuntimeError, ValueError):
    """An argument was refused: empty or oversized query text, a wrong
    encryption key, an unknown role or node type. Message: "invalid input: ..."
    or "invalid <field>: ...". Also a RuntimeError and a ValueError."""

class SerializationError(Error, RuntimeError):
    """A value could not be written as JSON. Message: "serialization error: ...".
    Also a RuntimeError."""

class FatalError(BaseException):
    """Raised when a kovra object is used in a way it cannot survive, such as
    from a thread other than the one that created it. It derives from
    BaseException so that `except Exception` does not swallow it.

    A store opened with check_same_thread=True (the default) raises it for a
    call from any thread but its creator's; catch it by name, `except
    kovra.FatalError:`. Open the store with check_same_thread=False to use it
    from several threads, or use kovra_tools.aio.AsyncKovra from asyncio code."""
