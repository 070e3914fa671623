"""An agent with long-term memory: thirteen conversations with Maya, remembered by kovra.

Run it with `bash scripts/dev.sh example` (or, with the module importable,
`python3 examples/agent_session.py [--keep DIR]`). By default knowledge is
extracted by rules, offline; with `--base-url URL --model NAME` a language
model on a server that speaks the OpenAI HTTP API extracts it instead, and
`--embedding-model NAME` embeds episodes, queries and knowledge with a model of
that server (the API key, if the server wants one, is read from $OPENAI_API_KEY).
Offline, the store's embedder hashes words (reference_provider.HashedEmbedder).

What happens:
1. A file store is opened and a consolidation provider installed.
2. The conversations of examples/data/conversation.jsonl are replayed one
   session at a time: every turn is stored as an episode, and between sessions
   the agent "sleeps": it consolidates the new episodes into knowledge and runs
   one dream cycle (deduplication, link decay, category discovery, forgetting).
   In the last conversation Maya has moved and changed jobs: the new facts
   supersede the old ones, which stay in each fact's history.
3. The agent recalls: a few questions in plain language, then what the memory holds (status,
   knowledge by type, categories, the most corroborated knowledge, where a fact
   came from) and what it would put in its next system prompt.
4. The same memory in an encrypted store: a wrong key is refused, the right one
   opens it, and the file holds no readable text.

`AgentMemory` below is the part to copy into your own agent.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Any

import kovra

from reference_provider import HashedEmbedder, ReferenceProvider

DATA = pathlib.Path(__file__).resolve().parent / "data" / "conversation.jsonl"


# ---------------------------------------------------------------------------
# The memory of an agent, on top of one kovra store.

@dataclass
class SleepReport:
    episodes: int            # episodes consolidated, all batches together
    nodes: int               # semantic nodes created by those batches
    placed: int              # new nodes placed straight into an existing category
    superseded: int          # older knowledge that newer knowledge replaced
    dream: kovra.PyDreamReport


class AgentMemory:
    """Remember every turn, recall by query, and sleep between conversations."""

    def __init__(self, store: kovra.Kovra, provider: object) -> None:
        self.store = store
        # Any object with extract_knowledge, extract_impressions and
        # detect_contradiction will do; see reference_provider.py. With
        # resolve_contradictions, knowledge that contradicts newer knowledge
        # (by the time the user said it) is superseded: out of listings and
        # queries, kept in the history of what replaced it.
        store.set_consolidation_provider(provider, resolve_contradictions=True)

    def remember(self, session_id: str, role: str, content: str, timestamp: int) -> int:
        """Store one turn ("user", "assistant" or "system") as an episode; returns its id.

        A user's turn is also observed: the provider's extract_impressions reads
        likes and dislikes from it, and a domain that gathers five impressions
        crystallizes a preference (see `preferences`).
        """
        episode_id = self.store.store_episode(kovra.PyNewEpisode(content, role, session_id, timestamp,
                                                                 metadata={"user": "maya"}))
        if role == "user":
            self.store.observe(kovra.PyInteraction(content, role, session_id, timestamp))
        return episode_id

    def recall(self, question: str, limit: int = 5) -> list[kovra.PyScoredMemory]:
        """The memories most relevant to a question in plain language, best first.

        Turns, knowledge and preferences match by any of the question's words
        (stemmed; "what", "does", "the" and the like do not count) and, with an
        embedder installed, by their vectors; the graph then adds what is linked
        to the best of them. Being recalled strengthens a memory.
        """
        return self.store.query(kovra.PyQuery(question, limit, match="any"))

    def sleep(self) -> SleepReport:
        """Between conversations: consolidate everything new, then one dream cycle.

        Consolidation takes the ten oldest unconsolidated episodes per call, so
        it runs until fewer than three remain (those wait for the next sleep).
        The dream cycle then deduplicates knowledge, decays links, discovers and
        maintains categories, and lets unused memories fade.
        """
        episodes = nodes = placed = superseded = 0
        pending = len(self.store.unconsolidated_episodes())
        while True:
            report = self.store.consolidate()
            episodes += report.episodes_processed
            nodes += report.nodes_created
            placed += report.categories_assigned
            superseded += report.contradictions_resolved
            left = len(self.store.unconsolidated_episodes())
            if report.episodes_processed == 0 or left >= pending:
                break  # fewer than three left, or the provider cited none of the batch
            pending = left
        return SleepReport(episodes, nodes, placed, superseded, self.store.dream())

    def changes(self) -> list[list[kovra.PySemanticNode]]:
        """The knowledge that has changed: for each current node that replaced
        others, its versions, newest first."""
        histories = (self.store.node_history(node.id) for node in self.store.knowledge())
        return [versions for versions in histories if len(versions) > 1]

    def profile(self, min_confidence: float = 0.7, limit: int = 12) -> list[kovra.PySemanticNode]:
        """The most confident knowledge, as an agent would put it into its system prompt."""
        return self.store.knowledge(kovra.PyKnowledgeFilter(min_confidence=min_confidence, limit=limit))


# ---------------------------------------------------------------------------
# The provider: rules, or a model server.

def make_models(args: argparse.Namespace) -> tuple[object, object | None]:
    """The provider (rules, or with --base-url one that asks the model server) and the
    embedder (hashed words offline, the model of --embedding-model, or None with a
    model server but no embedding model)."""
    if args.base_url is None:
        return ReferenceProvider(user_name="Maya"), HashedEmbedder()
    from kovra_tools.providers import OpenAICompatibleEmbedder, OpenAICompatibleProvider
    key = os.environ.get("OPENAI_API_KEY") or None
    embedder = None
    if args.embedding_model:
        embedder = OpenAICompatibleEmbedder(args.base_url, args.embedding_model, key)
    return OpenAICompatibleProvider(args.base_url, args.model, key, user_name="Maya"), embedder


class Replayed:
    """A provider (and embedder) that answers what it has been asked before from memory.

    The encrypted store of step 4 receives the same batches and texts as the
    plain one: a model's answers are reused, so it costs no requests and holds
    the same knowledge however the model samples."""

    def __init__(self, provider: object, embedder: object | None = None) -> None:
        self.provider = provider
        self.embedder = embedder
        self.answers: dict[tuple, Any] = {}
        self.vectors: dict[str, list[float]] = {}

    def embed(self, texts: list[str]) -> list[list[float]]:
        new = [text for text in dict.fromkeys(texts) if text not in self.vectors]
        if new:
            self.vectors.update(zip(new, self.embedder(new)))
        return [self.vectors[text] for text in texts]

    def extract_knowledge(self, episodes: list) -> list:
        batch = tuple((e.id, e.content) for e in episodes)
        if batch not in self.answers:
            self.answers[batch] = self.provider.extract_knowledge(episodes)
        return self.answers[batch]

    def extract_impressions(self, interaction: object) -> list:
        turn = ("impressions", interaction.session_id, interaction.timestamp, interaction.text)  # type: ignore[attr-defined]
        if turn not in self.answers:
            self.answers[turn] = self.provider.extract_impressions(interaction)
        return self.answers[turn]

    def detect_contradiction(self, a: object, b: object) -> bool:
        pair = ("contradiction", a.content, b.content)  # type: ignore[attr-defined]
        if pair not in self.answers:
            self.answers[pair] = self.provider.detect_contradiction(a, b)
        return self.answers[pair]


def provider_cost(provider: object, embedder: object | None) -> str:
    stats = getattr(provider, "stats", None)
    if stats is None:
        return f"{provider.calls} provider calls"
    embedded = f", {embedder.stats.requests} embedding requests" if embedder is not None else ""
    return (f"{stats.requests} model requests{embedded}, {stats.prompt_tokens} + {stats.completion_tokens} tokens, "
            f"{stats.nodes} nodes kept, {stats.items_dropped} items dropped, "
            f"{stats.unreadable_replies} unreadable replies")


# ---------------------------------------------------------------------------
# Replaying the conversations.

def load_sessions(path: pathlib.Path) -> dict[str, list[dict]]:
    sessions: dict[str, list[dict]] = {}
    with path.open(encoding="utf-8") as f:
        for line in f:
            turn = json.loads(line)
            sessions.setdefault(turn["session"], []).append(turn)
    return sessions


def day(timestamp: int) -> str:
    when = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)
    return f"{when:%a} {when.day:>2} {when:%b %Y}"


def replay(memory: AgentMemory, sessions: dict[str, list[dict]], verbose: bool) -> None:
    for session_id, turns in sessions.items():
        for turn in turns:
            memory.remember(session_id, turn["role"], turn["content"], turn["timestamp"])
        slept = memory.sleep()
        if verbose:
            t = slept.dream.transformation
            print(f"  {session_id}  {day(turns[0]['timestamp'])}  {len(turns):>2} turns, {slept.episodes:>2} consolidated"
                  f" into {slept.nodes:>2} nodes ({slept.placed:>2} categorised, {slept.superseded} superseded) | dream: {t.duplicates_merged:>2} merged,"
                  f" {t.categories_discovered} new categories, {t.links_decayed:>3} links decayed")


# ---------------------------------------------------------------------------
# Printing what the memory holds.

def quote(text: str, width: int = 64) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."


CHANNEL_MARKS = {"full_text": "W", "vector": "V", "graph": "G"}   # found by its words, its vector, a link


def show_recall(memory: AgentMemory, queries: list[str]) -> None:
    print("  (W: found by its words, V: by its vector, G: linked to what was found)")
    for text in queries:
        hits = memory.recall(text, 3)
        print(f'  "{text}": {len(hits)} {"memory" if len(hits) == 1 else "memories"}')
        for rank, hit in enumerate(hits, 1):
            who = hit.role or "-"
            found = "".join(CHANNEL_MARKS[channel] for channel in hit.channels)
            print(f"    {rank}. {hit.score:.4f} {found:<3} {hit.node_type:<8} #{hit.node_id:<4} {who:<9}"
                  f" {day(hit.timestamp)}  {quote(hit.content, 56)}")


def show_holdings(memory: AgentMemory) -> None:
    store = memory.store
    s = store.status()
    print(f"  status: {s.episode_count} episodes, {s.semantic_node_count} semantic nodes, "
          f"{s.embedding_count} embeddings, {s.link_count} links, {s.category_count} categories, "
          f"{s.preference_count} preferences, {s.impression_count} impressions")
    breakdown = store.knowledge_breakdown()
    print("  knowledge by type: " + ", ".join(f"{kind} {count}" for kind, count in sorted(
        breakdown.items(), key=lambda item: (-item[1], item[0]))))

    print("  categories (most stable first):")
    for category in store.categories():
        # (A filter's limit caps each node type's listing before the category is matched:
        # take the whole category and cut it here.)
        members = store.knowledge(kovra.PyKnowledgeFilter(category=category.label))
        examples = "; ".join([quote(node.content, 40) for node in members if node.node_type != "concept"][:2])
        print(f"    {category.label:<24} {len(members):>2} nodes, stability {category.stability:.2f}  e.g. {examples}")

    print("  most corroborated knowledge (one node per statement, however often it was made):")
    nodes = store.knowledge(kovra.PyKnowledgeFilter(min_confidence=0.7))
    nodes.sort(key=lambda n: (-n.corroboration_count, n.id))
    for node in nodes[:5]:
        category = store.node_category(node.id)
        where = f'in "{category.label}"' if category else "uncategorised"
        print(f"    {node.corroboration_count}x {node.node_type:<12} {quote(node.content, 48):<48} {where}")

    # Where did a fact come from? Its causal links lead back to the turns it was drawn from.
    fact = next((n for n in nodes if n.node_type == "fact"), None)
    if fact is not None:
        sources = [(kind, node_id) for kind, node_id, _ in store.neighbors("semantic", fact.id, 1)
                   if kind == "episode"]
        print(f'  "{fact.content}" was drawn from {len(sources)} turns, e.g.:')
        for kind, node_id in sorted(sources)[:3]:
            print(f"    episode #{node_id}: {store.node_content(kind, node_id)}")

    link = store.strongest_link()
    if link is not None:
        (src_kind, src_id), (dst_kind, dst_id), weight = link
        print(f"  strongest link: {src_kind} #{src_id} ({store.node_content(src_kind, src_id)}) -> "
              f"{dst_kind} #{dst_id} ({store.node_content(dst_kind, dst_id)}), weight {weight:.2f}")
    print(f"  episodes waiting for the next sleep: {len(store.unconsolidated_episodes())}")
    print("  preferences formed from her likes and dislikes:")
    for preference in store.preferences():
        print(f"    {preference.domain:<10} confidence {preference.confidence:.2f}, {preference.evidence_count} pieces of"
              f" evidence, e.g. \"{quote(preference.preference, 40)}\"")


def show_changes(memory: AgentMemory) -> None:
    print("  what has changed (newer knowledge replaced older; the history keeps both):")
    for versions in memory.changes():
        told = " <- ".join(f"{quote(v.content, 40)} ({day(v.observed_at) if v.observed_at else 'no source'})"
                           for v in versions)
        print(f"    {told}")


def show_profile(memory: AgentMemory) -> None:
    for node in memory.profile():
        print(f"    - {node.content} ({node.node_type}, confidence {node.confidence:.1f})")


# ---------------------------------------------------------------------------

def contains(path: pathlib.Path, needle: bytes) -> bool:
    """Whether the database file or its write-ahead log holds `needle`."""
    files = [path, path.with_name(path.name + "-wal")]
    return any(f.exists() and needle in f.read_bytes() for f in files)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", metavar="DIR", type=pathlib.Path,
                        help="write the stores into DIR and keep them (default: a temporary folder)")
    parser.add_argument("--base-url", metavar="URL",
                        help="extract knowledge with the model server at URL (OpenAI HTTP API, e.g. "
                             "http://127.0.0.1:8080/v1) instead of rules")
    parser.add_argument("--model", metavar="NAME", help="the chat model to use there (with --base-url)")
    parser.add_argument("--embedding-model", metavar="NAME",
                        help="embed episodes, queries and knowledge with this model of the server "
                             "(with --base-url)")
    args = parser.parse_args()
    if (args.base_url is None) != (args.model is None):
        parser.error("--base-url and --model go together")
    if args.embedding_model and args.base_url is None:
        parser.error("--embedding-model needs --base-url and --model")
    folder = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="kovra-example-"))
    folder.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    try:
        run(folder, *make_models(args))
    finally:
        if args.keep is None:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"\ndone in {time.perf_counter() - started:.1f} s")
    return 0


def run(folder: pathlib.Path, provider: object, embedder: object | None) -> None:
    sessions = load_sessions(DATA)
    print(f"kovra example: {sum(map(len, sessions.values()))} turns in {len(sessions)} conversations "
          f"between Maya and her assistant ({DATA.name})")

    # 1. A plain file store.
    path = folder / "memory.db"
    for leftover in folder.glob("memory.db*"):
        leftover.unlink()
    print(f"\n[1/4] replaying the conversations into {path}")
    if not isinstance(provider, ReferenceProvider):
        print(f"  knowledge extracted by {provider!r}")
    if embedder is not None:
        print(f"  episodes, queries and knowledge embedded by {embedder!r}")
    clock = time.perf_counter()
    replayed = Replayed(provider, embedder)
    memory = AgentMemory(kovra.Kovra(str(path)), replayed)
    if embedder is not None:   # episodes, queries and knowledge get the model's vectors
        memory.store.set_embedder(replayed.embed, name=embedder.name)
    replay(memory, sessions, verbose=True)
    print(f"  ({time.perf_counter() - clock:.2f} s, {provider_cost(provider, embedder)})")

    print("\n[2/4] recalling")
    clock = time.perf_counter()
    show_recall(memory, ["Which milk does she like in her coffee?", "Is she allergic to anything?",
                         "What is her dog called?", "Where does she live?", "What happened to her knee?",
                         "Which company does Maya work for?", "Where is her flat?"])
    print(f"  ({time.perf_counter() - clock:.2f} s)")

    print("\n[3/4] what the memory holds")
    show_holdings(memory)
    show_changes(memory)
    print("  what the agent would put in its next system prompt:")
    show_profile(memory)
    status = memory.store.status()
    del memory  # the last reference: the store closes its database
    print(f"  the file contains readable text: {'yes' if contains(path, b'oat milk') else 'no'}")

    # 2. The same, encrypted under a passphrase.
    secret = folder / "secret.db"
    for leftover in folder.glob("secret.db*"):
        leftover.unlink()
    key = "correct horse battery staple"
    print(f"\n[4/4] the same memory in an encrypted store, {secret}")
    clock = time.perf_counter()
    memory = AgentMemory(kovra.Kovra.open_encrypted(str(secret), key), replayed)
    if embedder is not None:
        memory.store.set_embedder(replayed.embed, name=embedder.name)
    replay(memory, sessions, verbose=False)
    del memory
    print(f"  replayed {len(sessions)} conversations ({time.perf_counter() - clock:.2f} s)")
    try:
        kovra.Kovra.open_encrypted(str(secret), "not the key")
        print("  a wrong key was accepted!")
        raise SystemExit(1)
    except RuntimeError as error:
        print(f"  wrong key refused: RuntimeError: {error}")
    store = kovra.Kovra.open_encrypted(str(secret), key)
    again = store.status()
    same = (again.episode_count, again.semantic_node_count, again.category_count) == (
        status.episode_count, status.semantic_node_count, status.category_count)
    print(f"  right key: {again.episode_count} episodes, {again.semantic_node_count} semantic nodes, "
          f"{again.category_count} categories ({'same as the plain store' if same else 'DIFFERENT from the plain store'})")
    question = "Which milk does she like in her coffee?"
    hits = store.query(kovra.PyQuery(question, 1, match="any"))
    print(f'  "{question}" -> {quote(hits[0].content) if hits else "nothing"}')
    del store
    print(f"  the file contains readable text: {'yes' if contains(secret, b'oat milk') else 'no'}")
    if not isinstance(provider, ReferenceProvider):
        print(f"\nthe model server, all told: {provider_cost(provider, embedder)}")


if __name__ == "__main__":
    sys.exit(main())
