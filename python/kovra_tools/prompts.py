"""The prompts the OpenAI-compatible provider sends, kept in one place.

Each function returns the `messages` of one chat completion request. The
replies they ask for are read by kovra_tools.replies, which accepts exactly the
shapes described here (and drops what does not fit).
"""
from __future__ import annotations

import datetime
import json
from collections.abc import Sequence
from typing import Any

KNOWLEDGE_SYSTEM = """\
You maintain the long-term memory of a conversational assistant. You receive a \
batch of conversation turns (episodes), each with an id, a role, a time and its \
text, and you extract the knowledge worth remembering about {user}.

Answer with one JSON object and nothing else, of this shape:
{{"facts": [ITEM, ...], "relationships": [ITEM, ...], "events": [ITEM, ...], "concepts": [ITEM, ...]}}
where every ITEM is
{{"content": "one self-contained statement", "episodes": [ids of the episodes it comes from], "confidence": 0.0 to 1.0}}

- facts: stable facts and preferences ("{user} is vegetarian", "{user} prefers short answers").
- relationships: people, pets and organisations and how they relate to {user} ("Ana is {user}'s sister").
- events: things that happened or are planned, with their dates when known ("{user} is travelling to Kyoto in November").
- concepts: the recurring topics of the conversation ("Running and fitness").
Write each statement in the third person, naming {user}, so that it stands on its own without the conversation. \
State a fact once even if several turns say it, citing all of them. Cite only ids from the batch. \
Confidence is how sure the turns make you: 1.0 for a plain statement by the user, lower for guesses. \
Cite every episode at least once: turns that hold nothing worth remembering go to one event summarising the \
conversation. Use empty lists when there is nothing of a kind."""

IMPRESSIONS_SYSTEM = """\
You observe one interaction between {user} and a conversational assistant and note what it shows about \
{user}'s likes and dislikes.

Answer with one JSON object and nothing else, of this shape:
{{"impressions": [{{"domain": "a short topic in lower case, e.g. food", "observation": "what {user} showed", \
"valence": -1.0 to 1.0}}, ...]}}
Valence is -1.0 for a strong dislike, 1.0 for a strong liking, 0.0 for neutral. Use an empty list when the \
interaction shows nothing."""

CONTRADICTION_SYSTEM = """\
You check the long-term memory of a conversational assistant for contradictions. You receive two statements. \
They contradict each other when both cannot be true at the same time; statements about different things, or \
that could both be true, do not.

Answer with one JSON object and nothing else: {"contradiction": true} or {"contradiction": false}."""


def iso_time(timestamp: int) -> str:
    """A Unix timestamp as an ISO 8601 UTC time ("2025-01-04T18:30:00Z")."""
    try:
        when = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return str(timestamp)
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def _clip(text: str, limit: int | None) -> str:
    if limit is None or len(text) <= limit:
        return text
    return text[:limit] + " [...]"


def knowledge_messages(episodes: Sequence[Any], user: str, max_episode_chars: int | None) -> list[dict[str, str]]:
    """The request of extract_knowledge: the batch as a JSON array, one episode a line, oldest first."""
    batch = [{"id": e.id, "role": e.role, "time": iso_time(e.timestamp), "session": e.session_id,
              "text": _clip(e.content, max_episode_chars)} for e in episodes]
    return [{"role": "system", "content": KNOWLEDGE_SYSTEM.format(user=user)},
            {"role": "user", "content": "Episodes:\n[\n" + ",\n".join(
                json.dumps(item, ensure_ascii=False) for item in batch) + "\n]"}]


def impressions_messages(interaction: Any, user: str, max_episode_chars: int | None) -> list[dict[str, str]]:
    """The request of extract_impressions: one interaction."""
    turn = {"role": interaction.role, "time": iso_time(interaction.timestamp),
            "text": _clip(interaction.text, max_episode_chars)}
    return [{"role": "system", "content": IMPRESSIONS_SYSTEM.format(user=user)},
            {"role": "user", "content": "Interaction:\n" + json.dumps(turn, ensure_ascii=False)}]


def contradiction_messages(a: Any, b: Any) -> list[dict[str, str]]:
    """The request of detect_contradiction: two statements."""
    pair = {"a": a.content, "b": b.content}
    return [{"role": "system", "content": CONTRADICTION_SYSTEM},
            {"role": "user", "content": json.dumps(pair, ensure_ascii=False)}]
