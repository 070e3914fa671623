"""The inspector's views as data: each returns one JSON-ready dict with stable
field names; times are given twice, as Unix seconds (`x`) and as ISO 8601 in
UTC (`x_iso`). `inspect_text` prints them for a terminal."""
from __future__ import annotations

import datetime
from typing import Any

import kovra

from .inspect_scope import in_scope, node_scope, session_scopes
from .inspect_snapshot import NodeRow, Snapshot

HISTOGRAM_BINS = 10


class ViewError(Exception):
    """A view's argument names nothing in the store (the message says what)."""


def iso(timestamp: int | None) -> str | None:
    if timestamp is None:
        return None
    try:
        return datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    except (OverflowError, OSError, ValueError):
        return None


def timed(name: str, timestamp: int | None) -> dict[str, Any]:
    return {name: timestamp, name + "_iso": iso(timestamp)}


def bins(values: list[float]) -> list[int]:
    counts = [0] * HISTOGRAM_BINS
    for value in values:
        counts[min(HISTOGRAM_BINS - 1, max(0, int(value * HISTOGRAM_BINS)))] += 1
    return counts


def status_dict(status: kovra.PyMemoryStatus) -> dict[str, int]:
    return {name: getattr(status, name) for name in (
        "episode_count", "semantic_node_count", "category_count", "link_count", "embedding_count",
        "preference_count", "impression_count")}


def node_dict(snapshot: Snapshot, store: kovra.Kovra, node: NodeRow,
              categories: dict[int, kovra.PyCategory]) -> dict[str, Any]:
    category = categories.get(node.category_id) if node.category_id is not None else None
    return {
        "id": node.id, "content": node.content, "node_type": node.node_type,
        "confidence": round(node.confidence, 4),
        **timed("observed_at", snapshot.observed_at(node)), **timed("created_at", node.created_at),
        "category": {"id": category.id, "label": category.label} if category is not None else None,
        "corroboration_count": node.corroboration_count,
        "scope": node_scope(snapshot, node.id),
        "source_episodes": node.source_episodes,
        "superseded_by": node.superseded_by,
    }


def episode_dict(episode: kovra.PyEpisode) -> dict[str, Any]:
    return {"id": episode.id, "session_id": episode.session_id, "role": episode.role,
            **timed("timestamp", episode.timestamp), "content": episode.content, "metadata": episode.metadata}


def link_end(store: kovra.Kovra, node_type: str, node_id: int) -> dict[str, Any]:
    return {"type": node_type, "id": node_id, "content": store.node_content(node_type, node_id)}


def link_dict(store: kovra.Kovra, row: dict) -> dict[str, Any]:
    return {"weight": round(row["forward_weight"], 6), "link_type": row["link_type"],
            "source": link_end(store, row["source_type"], row["source_id"]),
            "target": link_end(store, row["target_type"], row["target_id"])}


def summary(store: kovra.Kovra, snapshot: Snapshot, shown: int) -> dict[str, Any]:
    """Counts, knowledge by type, categories, strongest links, newest turns,
    strength histograms, the backlog and the retention policy."""
    categories = store.categories()
    newest = sorted(((e.timestamp, i) for i, e in snapshot.episodes.items()), reverse=True)[:shown]
    span = snapshot.date_range()
    return {
        "view": "summary",
        "status": status_dict(store.status()),
        "knowledge": store.knowledge_breakdown(),
        "categories": [{"id": c.id, "label": c.label, "member_count": c.member_count,
                        "stability": round(c.stability, 4), "parent_id": c.parent_id} for c in categories[:shown]],
        "strongest_links": [link_dict(store, row) for row in snapshot.strongest_links()[:shown]],
        "last_episodes": [episode_dict(e) for e in (store.get_episode(i) for _, i in newest) if e is not None],
        "storage_strength": bins(snapshot.storage),
        "retrieval_strength": bins(snapshot.retrieval),
        "backlog": store.backlog(),
        "retention": store.retention(),
        "date_range": {**timed("first", span[0] if span else None), **timed("last", span[1] if span else None)},
    }


def knowledge(store: kovra.Kovra, snapshot: Snapshot, *, node_type: str | None = None,
              category: str | None = None, scope: dict[str, str] | None = None,
              limit: int | None = None) -> dict[str, Any]:
    """The current knowledge (most confident first) with its type, confidence,
    observed time, category, corroboration and scope, filtered."""
    nodes = store.knowledge(kovra.PyKnowledgeFilter(node_type=node_type, category=category))
    categories = {c.id: c for c in store.categories()}
    rows = [snapshot.nodes[n.id] for n in nodes if n.id in snapshot.nodes]
    if scope:
        rows = [row for row in rows if in_scope(node_scope(snapshot, row.id), scope)]
    matched = len(rows)
    if limit is not None:
        rows = rows[:limit]
    return {"view": "knowledge",
            "filters": {"node_type": node_type, "category": category, "scope": scope or {}, "limit": limit},
            "matched": matched,
            "knowledge": [node_dict(snapshot, store, row, categories) for row in rows]}


def replacement_pairs(snapshot: Snapshot) -> list[tuple[NodeRow, NodeRow]]:
    """(old, new) for every node some other node replaced, in the snapshot."""
    return [(old, snapshot.nodes[old.superseded_by]) for old in snapshot.nodes.values()
            if old.superseded_by is not None and old.superseded_by in snapshot.nodes]


def changes(store: kovra.Kovra, snapshot: Snapshot) -> dict[str, Any]:
    """What replaced what and when, oldest change first: each current node's
    history (`node_history`), as pairs of the replaced and the replacing node."""
    categories = {c.id: c for c in store.categories()}
    current = {new.id for _, new in replacement_pairs(snapshot) if new.superseded_by is None}
    found = []
    for node_id in sorted(current):
        versions = store.node_history(node_id)
        for newer, older in zip(versions, versions[1:]):
            new, old = snapshot.nodes[newer.id], snapshot.nodes[older.id]
            when = snapshot.observed_at(new) or new.created_at
            found.append({**timed("at", when), "old": node_dict(snapshot, store, old, categories),
                          "new": node_dict(snapshot, store, new, categories)})
    found.sort(key=lambda change: (change["at"], change["new"]["id"]))
    return {"view": "changes", "changes": found}


def parse_target(text: str) -> tuple[str, int]:
    """`12` or `node:12` names a knowledge node, `episode:12` an episode."""
    kind, sep, number = text.rpartition(":")
    kind = kind if sep else "node"
    if kind in ("node", "semantic", "knowledge"):
        kind = "semantic"
    elif kind != "episode":
        raise ViewError(f"cannot read {text!r}: give a node id (12 or node:12) or episode:12")
    try:
        value = int(number)
    except ValueError:
        raise ViewError(f"cannot read {text!r}: give a node id (12 or node:12) or episode:12") from None
    if value < 0:
        raise ViewError(f"cannot read {text!r}: ids are not negative")
    return kind, value


def why(store: kovra.Kovra, snapshot: Snapshot, kind: str, target_id: int, shown: int) -> dict[str, Any]:
    """A node's source turns, history and strongest links; an episode's derived knowledge."""
    categories = {c.id: c for c in store.categories()}
    links = sorted(snapshot.focus_links, key=lambda row: (row["forward_weight"], row["id"]), reverse=True)
    strongest = [link_dict(store, row) for row in links[:shown]]
    if kind == "episode":
        episode = store.get_episode(target_id)
        if episode is None:
            raise ViewError(f"no episode {target_id}")
        derived = [node_dict(snapshot, store, node, categories) for node in sorted(
            snapshot.nodes.values(), key=lambda n: n.id) if target_id in node.source_episodes]
        return {"view": "why", "episode": episode_dict(episode), "derived_knowledge": derived,
                "strongest_links": strongest}
    node = snapshot.nodes.get(target_id)
    if node is None:
        raise ViewError(f"no knowledge node {target_id}")
    sources = [episode_dict(e) for e in (store.get_episode(i) for i in node.source_episodes) if e is not None]
    history = [node_dict(snapshot, store, snapshot.nodes[v.id], categories)
               for v in store.node_history(target_id) if v.id in snapshot.nodes]
    return {"view": "why", "node": node_dict(snapshot, store, node, categories), "source_episodes": sources,
            "history": history, "strongest_links": strongest}


def search(store: kovra.Kovra, text: str, *, limit: int, scope: dict[str, str] | None = None) -> dict[str, Any]:
    """A query by any of the words, changing nothing in the store, with the
    channels that found each result."""
    query = kovra.PyQuery(text, limit, match="any", reinforce=False, metadata=scope or None)
    results = []
    for rank, hit in enumerate(store.query(query), 1):
        results.append({"rank": rank, "score": round(hit.score, 6), "node_type": hit.node_type,
                        "node_id": hit.node_id, "role": hit.role, **timed("timestamp", hit.timestamp),
                        "channels": list(hit.channels), "bm25_score": hit.bm25_score,
                        "similarity": hit.similarity, "content": hit.content})
    return {"view": "search", "query": text, "scope": scope or {}, "results": results}


def sessions(snapshot: Snapshot) -> dict[str, Any]:
    """Sessions, oldest first, with their turn counts, dates and scope."""
    scopes = session_scopes(snapshot)
    rows = sorted(snapshot.sessions.values(), key=lambda s: (s.first, s.session_id))
    return {"view": "sessions", "sessions": [
        {"session_id": s.session_id, "turns": s.turns, "roles": dict(sorted(s.roles.items())),
         **timed("first", s.first), **timed("last", s.last), "scope": scopes.get(s.session_id, {})}
        for s in rows]}
