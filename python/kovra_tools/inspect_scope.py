"""Scopes as the inspector shows them: the key/value pairs of metadata that
say whose (or which project's) a memory is."""
from __future__ import annotations

from typing import Any

from .inspect_snapshot import Snapshot


def node_scope(snapshot: Snapshot, node_id: int) -> dict[str, Any]:
    """The scope of a semantic node: its own, when the store keeps one per
    node; else the metadata pairs that every one of its source episodes
    carries ({} for a node with no source, or sources that disagree on every
    key). The one place that decides a node's scope."""
    if snapshot.node_scopes is not None:
        return snapshot.node_scopes.get(node_id, {})
    node = snapshot.nodes.get(node_id)
    if node is None:
        return {}
    scope: dict[str, Any] | None = None
    for episode_id in node.source_episodes:
        episode = snapshot.episodes.get(episode_id)
        metadata = episode.metadata if episode is not None else {}
        scope = dict(metadata) if scope is None else {k: v for k, v in scope.items() if metadata.get(k) == v}
    return scope or {}


def session_scopes(snapshot: Snapshot) -> dict[str, dict[str, Any]]:
    """Each session's scope: the metadata pairs every one of its episodes carries."""
    scopes: dict[str, dict[str, Any]] = {}
    for episode in snapshot.episodes.values():
        scope = scopes.get(episode.session_id)
        if scope is None:
            scopes[episode.session_id] = dict(episode.metadata)
        elif scope:
            scopes[episode.session_id] = {k: v for k, v in scope.items() if episode.metadata.get(k) == v}
    return scopes


def scope_text(value: Any) -> str:
    """A metadata value as the command line writes it (`true`, `3`, `maya`)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def scope_label(scope: dict[str, Any]) -> str:
    """`key=value` pairs, sorted, joined by commas ("" for no scope)."""
    return ",".join(f"{key}={scope_text(value)}" for key, value in sorted(scope.items()))


def parse_scope(pairs: list[str]) -> dict[str, str]:
    """`key=value` arguments as a dict; raises ValueError naming a malformed one."""
    scope = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise ValueError(f"--scope takes key=value, not {pair!r}")
        scope[key] = value
    return scope


def in_scope(scope: dict[str, Any], wanted: dict[str, str]) -> bool:
    """Whether `scope` holds every wanted pair (values compared as the command line writes them)."""
    return all(key in scope and scope_text(scope[key]) == value for key, value in wanted.items())
