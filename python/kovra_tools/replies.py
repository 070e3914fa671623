"""Reading a model's answers: keep what is valid, drop the rest, count what was dropped.

A model's reply is text that should hold one JSON object of the shape the
prompts (kovra_tools.prompts) ask for. Models wrap it in code fences or a
sentence, cite episodes that were not in the batch, and leave fields out; the
readers here take what can be used and report the rest in a `Tally`.
"""
from __future__ import annotations

import math
import re
from collections.abc import Collection
from dataclasses import dataclass, field
from typing import Any

from . import json_depth

# The reply's key for each node type.
NODE_KINDS = {"facts": "fact", "relationships": "relationship", "events": "event", "concepts": "concept"}
MAX_CONTENT_CHARS = 2000       # a longer "statement" is the model rambling, not knowledge
DEFAULT_CONFIDENCE = 0.8       # when the model gives none
_FENCE = re.compile(r"^```[a-zA-Z]*\s*\n?(.*?)\n?```\s*$", re.S)
# Models that reason aloud put it first; it may quote JSON of its own.
_THINKING = re.compile(r"^\s*<think>.*?</think>", re.S)


@dataclass
class Node:
    """A piece of knowledge, as kovra reads it from a provider."""
    content: str
    node_type: str = "fact"
    confidence: float = DEFAULT_CONFIDENCE
    source_episodes: list[int] = field(default_factory=list)
    embedding: list[float] | None = None


@dataclass
class Impression:
    """A behavioural trace, as kovra reads it from a provider."""
    domain: str
    observation: str
    valence: float = 0.0


@dataclass
class Tally:
    """What one reply gave: items kept and dropped, citations dropped, whether it could be read at all."""
    unreadable: bool = False
    kept: int = 0
    dropped: int = 0
    citations_dropped: int = 0


def json_object(text: Any) -> dict[str, Any] | None:
    """The JSON object in a model's reply text (bare, fenced, after its reasoning or inside prose), or None."""
    if not isinstance(text, str):
        return None
    text = _THINKING.sub("", text).strip()
    fenced = _FENCE.match(text)
    if fenced:
        text = fenced.group(1).strip()
    try:
        value = json_depth.loads(text)
    except json_depth.TooDeep:
        return None
    except ValueError:
        start, end = text.find("{"), text.rfind("}")
        if start < 0 or end <= start:
            return None
        try:
            value = json_depth.loads(text[start:end + 1])
        except ValueError:
            return None
    return value if isinstance(value, dict) else None


def knowledge(reply: Any, batch_ids: Collection[int]) -> tuple[list[Node], Tally]:
    """Nodes from an extract_knowledge reply; each cites only episodes of `batch_ids`.

    An item without usable content, or citing no episode of the batch, is
    dropped; citations of other episodes are dropped from items that keep at
    least one. One statement made twice (same type and text) becomes one node
    citing the episodes of both."""
    tally = Tally()
    body = json_object(reply)
    if body is None:
        tally.unreadable = True
        return [], tally
    nodes: dict[tuple[str, str], Node] = {}
    for key, node_type in NODE_KINDS.items():
        items = body.get(key) or []
        if not isinstance(items, list):
            tally.dropped += 1
            continue
        for item in items:
            node = _node(item, node_type, batch_ids, tally)
            if node is None:
                tally.dropped += 1
                continue
            same = nodes.get((node.node_type, node.content))
            if same is None:
                nodes[(node.node_type, node.content)] = node
            else:
                same.source_episodes += [i for i in node.source_episodes if i not in same.source_episodes]
                same.confidence = max(same.confidence, node.confidence)
    tally.kept = len(nodes)
    return list(nodes.values()), tally


def _node(item: Any, node_type: str, batch_ids: Collection[int], tally: Tally) -> Node | None:
    if not isinstance(item, dict):
        return None
    content = _text(item.get("content"))
    if content is None or len(content) > MAX_CONTENT_CHARS:
        return None
    cited = item.get("episodes", item.get("source_episodes"))
    if not isinstance(cited, list):
        cited = [cited] if cited is not None else []
    episodes: list[int] = []
    for value in cited:
        episode = _episode_id(value)
        if episode is None or episode not in batch_ids:
            tally.citations_dropped += 1
        elif episode not in episodes:
            episodes.append(episode)
    if not episodes:
        return None
    confidence = _number(item.get("confidence"), 0.0, 1.0)
    return Node(content, node_type, DEFAULT_CONFIDENCE if confidence is None else confidence, episodes)


def impressions(reply: Any) -> tuple[list[Impression], Tally]:
    """Impressions from an extract_impressions reply; one without an observation is dropped."""
    tally = Tally()
    body = json_object(reply)
    if body is None:
        tally.unreadable = True
        return [], tally
    items = body.get("impressions") or []
    if not isinstance(items, list):
        tally.dropped += 1
        return [], tally
    found = []
    for item in items:
        observation = _text(item.get("observation")) if isinstance(item, dict) else None
        if observation is None or len(observation) > MAX_CONTENT_CHARS:
            tally.dropped += 1
            continue
        domain = _text(item.get("domain")) or "general"
        valence = _number(item.get("valence"), -1.0, 1.0)
        found.append(Impression(domain.lower(), observation, 0.0 if valence is None else valence))
    tally.kept = len(found)
    return found, tally


def contradiction(reply: Any) -> tuple[bool, Tally]:
    """The yes/no of a detect_contradiction reply, read strictly: {"contradiction": true/false} (or
    "yes"/"no" there), or a bare yes, no, true or false. Anything else, "Yes, but..." included, is
    unreadable and counts as no: a judgement supersedes knowledge, so a hedged one must not."""
    tally = Tally()
    body = json_object(reply)
    value = body.get("contradiction") if body is not None else reply
    verdict = _exact_yes_no(value)
    if verdict is None:
        tally.unreadable = True
        return False, tally
    tally.kept = 1
    return verdict, tally


def _exact_yes_no(value: Any) -> bool | None:
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        word = value.strip().strip(".!\"'`").strip().lower()
        if word in ("yes", "true"):
            return True
        if word in ("no", "false"):
            return False
    return None


def _text(value: Any) -> str | None:
    if not isinstance(value, str):
        return None
    value = " ".join(value.split())
    return value or None


def _episode_id(value: Any) -> int | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, str) and value.strip().lstrip("#").isdecimal():
        return int(value.strip().lstrip("#"))
    return None


def _number(value: Any, low: float, high: float) -> float | None:
    """`value` as a float within [low, high] (a number or numeric text), or None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            return None
    if isinstance(value, int):
        value = low if value < low else high if value > high else value
    if not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return min(max(float(value), low), high)
