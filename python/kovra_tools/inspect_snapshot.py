"""What the inspector reads from a store in one pass over its export: the
episodes (per session, and each one's metadata), the semantic nodes with
their category and successor, the strongest links and the node strengths.

Only the public API is used (`Kovra.export` to a writer), on the private copy
the command opened, so nothing here can change the store.
"""
from __future__ import annotations

import heapq
import json
from dataclasses import dataclass, field
from typing import Any

import kovra

from .progress import Progress


@dataclass
class SessionRow:
    session_id: str
    turns: int = 0
    first: int = 0
    last: int = 0
    roles: dict[str, int] = field(default_factory=dict)


@dataclass
class NodeRow:
    """A semantic node as the export holds it (superseded ones included)."""
    id: int
    content: str
    node_type: str
    confidence: float
    source_episodes: list[int]
    created_at: int
    corroboration_count: int
    category_id: int | None
    superseded_by: int | None


@dataclass
class EpisodeRow:
    timestamp: int
    session_id: str
    metadata: dict[str, Any]


def _starts(*names: str) -> tuple[str, ...]:
    """How a line of these records begins (the export writes compact JSON; spaced is accepted too)."""
    return tuple(f'{{"record":{space}"{name}"' for name in names for space in ("", " "))


# Records nothing here reads: recognised by the start of their line, before any JSON is parsed.
SKIPPED = _starts("tombstone", "id_counter", "impression", "preference", "category", "embedding",
                  "consolidated_episode")
STRENGTH = _starts("strength")


class Snapshot:
    """Collects one export. `strongest` links are kept (by forward weight);
    with `focus` = (node_type, id), every link touching that node is kept too;
    with `strengths`, the nodes' storage and retrieval strengths."""

    def __init__(self, strongest: int = 0, focus: tuple[str, int] | None = None, *,
                 strengths: bool = False) -> None:
        self.strongest = strongest
        self.focus = focus
        self.strengths = strengths
        # Each node's own scope, when the export carries them (its header says
        # "knowledge_scopes"; a node without a record then has none); None
        # for an export of a store that keeps no scopes of its own.
        self.node_scopes: dict[int, dict[str, Any]] | None = None
        self.sessions: dict[str, SessionRow] = {}
        self.episodes: dict[int, EpisodeRow] = {}
        self.nodes: dict[int, NodeRow] = {}
        self.links: list[tuple[float, int, dict]] = []     # heap of the strongest
        self.focus_links: list[dict] = []
        self.storage: list[float] = []
        self.retrieval: list[float] = []
        self.progress: Progress | None = None

    def read(self, store: kovra.Kovra, label: str = "reading the store") -> Snapshot:
        """Fills the snapshot from `store`'s export, with a progress bar on a terminal."""
        s = store.status()
        # An estimate of the export's lines: each episode also has its
        # consolidation mark and (usually) a strength row.
        total = (3 * s.episode_count + 2 * s.semantic_node_count + s.link_count + s.category_count
                 + s.preference_count + s.impression_count)
        with Progress(label, total) as self.progress:
            store.export(self, embeddings=False)
        self.progress = None
        return self

    def write(self, line: str) -> int:
        """Called by `Kovra.export` with one JSON line."""
        if self.progress is not None:
            self.progress.advance()
        if line.startswith(SKIPPED) or (not self.strengths and line.startswith(STRENGTH)):
            return len(line)
        row = json.loads(line)
        record = row.get("record")
        if record == "episode":
            self._episode(row)
        elif record == "semantic_node":
            self.nodes[row["id"]] = NodeRow(
                row["id"], row["content"], row["node_type"], row["confidence"],
                json.loads(row.get("source_episodes_json") or "[]"), row["created_at"],
                row["corroboration_count"], row.get("category_id"), row.get("superseded_by"))
        elif record == "link":
            self._link(row)
        elif record == "knowledge_scope" and self.node_scopes is not None:
            self.node_scopes[row["node_id"]] = json.loads(row.get("metadata_json") or "{}")
        elif record is None and row.get("format") == "kovra-export" and row.get("knowledge_scopes"):
            self.node_scopes = {}
        elif record == "strength":
            self.storage.append(row["storage_strength"])
            self.retrieval.append(row["retrieval_strength"])
        return len(line)

    def _episode(self, row: dict) -> None:
        try:
            metadata = json.loads(row.get("context_json") or "{}").get("metadata") or {}
        except (ValueError, AttributeError):
            metadata = {}
        timestamp, session_id = row["timestamp"], row["session_id"]
        self.episodes[row["id"]] = EpisodeRow(timestamp, session_id, metadata)
        session = self.sessions.get(session_id)
        if session is None:
            session = self.sessions[session_id] = SessionRow(session_id, first=timestamp, last=timestamp)
        session.turns += 1
        session.first, session.last = min(session.first, timestamp), max(session.last, timestamp)
        session.roles[row["role"]] = session.roles.get(row["role"], 0) + 1

    def _link(self, row: dict) -> None:
        if self.focus is not None and (self.focus in ((row["source_type"], row["source_id"]),
                                                      (row["target_type"], row["target_id"]))):
            self.focus_links.append(row)
        if self.strongest <= 0:
            return
        item = (row["forward_weight"], row["id"], row)
        if len(self.links) < self.strongest:
            heapq.heappush(self.links, item)
        elif item[:2] > self.links[0][:2]:
            heapq.heapreplace(self.links, item)

    def strongest_links(self) -> list[dict]:
        """The kept links, strongest first."""
        return [row for _, _, row in sorted(self.links, key=lambda item: item[:2], reverse=True)]

    def observed_at(self, node: NodeRow) -> int | None:
        """The latest timestamp of the node's source episodes (None without any)."""
        times = [self.episodes[e].timestamp for e in node.source_episodes if e in self.episodes]
        return max(times) if times else None

    def date_range(self) -> tuple[int, int] | None:
        if not self.sessions:
            return None
        return (min(s.first for s in self.sessions.values()), max(s.last for s in self.sessions.values()))
