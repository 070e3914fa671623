"""The memory tools the MCP server offers, over one open kovra store.

Each `Tool` carries what `tools/list` shows (a description that says when to
use it, the input and output schemas, the hints) and the function that runs
it. A tool returns a JSON object; a bad argument value or a failure of the
memory raises `ToolFailure` (or an exception the server turns into one),
which the client receives as a result with `isError: true`.
"""
from __future__ import annotations

import base64
import binascii
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

import kovra

from .mcp_arguments import ArgumentError, checked

RECALL_MAX_RESULTS = 50
LIST_MAX_LIMIT = 100
KINDS = ["episode", "semantic", "preference"]
NODE_TYPES = ["fact", "relationship", "event", "concept"]
ROLES = ["user", "assistant", "system"]
COUNT_FIELDS = {"episode_count", "semantic_node_count", "preference_count", "impression_count", "link_count",
                "embedding_count", "category_count"}


class ToolFailure(Exception):
    """A tool call that could not be done: the message goes back to the model as an error result."""


class Steps(Protocol):
    """How a long tool reports its progress and learns that it was cancelled."""

    def step(self, done: int, total: int, message: str) -> None:
        """Called before each step; raises when the call was cancelled."""


@dataclass(frozen=True)
class Tool:
    name: str
    title: str
    description: str
    input_schema: dict[str, Any]
    output_schema: dict[str, Any]
    read_only: bool
    destructive: bool
    idempotent: bool
    run: Callable[[Memory, dict[str, Any], Steps], dict[str, Any]]

    def listing(self) -> dict[str, Any]:
        """The tool as `tools/list` shows it."""
        return {"name": self.name, "title": self.title, "description": self.description,
                "inputSchema": self.input_schema, "outputSchema": self.output_schema,
                "annotations": {"title": self.title, "readOnlyHint": self.read_only,
                                "destructiveHint": self.destructive, "idempotentHint": self.idempotent,
                                "openWorldHint": False}}

    def call(self, memory: Memory, arguments: dict[str, Any], steps: Steps) -> dict[str, Any]:
        """Runs the tool; raises ToolFailure for bad arguments and failures of the memory."""
        if memory.read_only and not self.read_only:
            raise ToolFailure(f"{self.name} writes to the memory, and this server was started with --read-only")
        try:
            return self.run(memory, checked(self.input_schema, arguments), steps)
        except (ArgumentError, kovra.Error, ValueError, OverflowError) as error:
            raise ToolFailure(str(error)) from error


class Memory:
    """The store a server works on, with the session given to turns that name none."""

    def __init__(self, store: kovra.Kovra, session: str, read_only: bool) -> None:
        self.store = store
        self.session = session
        self.read_only = read_only


# -- what the tools return ----------------------------------------------------------

def _fields(value: Any, names: list[str]) -> dict[str, Any]:
    return {name: _shown(getattr(value, name)) for name in names}


def _shown(value: Any) -> Any:
    # Scores and confidences are 32-bit floats: 0.9 would read 0.8999999761581421.
    return round(value, 6) if isinstance(value, float) else value


def _counts(report: Any) -> dict[str, Any]:
    """Every public number of a report or a status, by name."""
    return {name: getattr(report, name) for name in dir(type(report))
            if not name.startswith("_") and isinstance(getattr(report, name), (int, float))}


def _episode(episode: Any) -> dict[str, Any]:
    return {"kind": "episode", **_fields(episode, ["id", "content", "role", "session_id", "timestamp", "metadata"])}


def _node(node: Any) -> dict[str, Any]:
    out = {"kind": "semantic", **_fields(node, ["id", "content", "node_type", "confidence", "source_episodes",
                                               "created_at", "last_corroborated", "corroboration_count"])}
    # Present on stores that track when knowledge was observed and what replaced it.
    for name in ("observed_at", "superseded_by"):
        if getattr(node, name, None) is not None:
            out[name] = getattr(node, name)
    return out


def _preference(preference: Any) -> dict[str, Any]:
    return {"kind": "preference", "id": preference.id, "content": preference.preference,
            **_fields(preference, ["domain", "confidence", "evidence_count", "first_observed", "last_reinforced"])}


_MAX_OFFSET = 2 ** 32 - 2 - LIST_MAX_LIMIT


def _cursor(offset: int) -> str:
    return base64.urlsafe_b64encode(f"knowledge:{offset}".encode()).decode()


def _offset(cursor: str) -> int:
    try:
        kind, _, offset = base64.urlsafe_b64decode(cursor.encode("ascii")).decode().partition(":")
        # An offset past what a listing can reach was never handed out (the listing's limit is 32-bit).
        if kind == "knowledge" and offset.isdigit() and int(offset) <= _MAX_OFFSET:
            return int(offset)
    except (binascii.Error, UnicodeError, ValueError):
        pass
    raise ToolFailure(f"cursor {cursor!r} is not one that list_knowledge returned")


# -- the tools ------------------------------------------------------------------------

def remember(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    episode = kovra.PyNewEpisode(args["content"], args.get("role", "user"), args.get("session_id", memory.session),
                                 args.get("timestamp", int(time.time())), metadata=args.get("metadata"))
    return {"id": memory.store.store_episode(episode)}


def recall(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    store = memory.store
    query = kovra.PyQuery(args["query"], args.get("max_results", 10), match="any", metadata=args.get("metadata"),
                          session_id=args.get("session_id"), since=args.get("since"), until=args.get("until"),
                          kinds=args.get("kinds"))
    memories = []
    # The bounds hold in every channel of the query, and each hit carries what loading it read.
    for found in store.query(query):
        item = {"kind": found.node_type, "id": found.node_id, "content": found.content, "score": _shown(found.score),
                "channels": list(found.channels), "timestamp": found.timestamp}
        if found.node_type == "episode":
            item["session_id"] = found.session_id
        elif found.node_type == "semantic":
            item.update(confidence=_shown(found.confidence), node_type=found.knowledge_type)
        elif found.node_type == "preference":
            item["confidence"] = _shown(found.confidence)
        if found.stale:
            item["stale"] = True
        memories.append(item)
    return {"memories": memories}


def add_knowledge(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    add = getattr(memory.store, "add_knowledge", None)
    if add is None:
        raise ToolFailure("this version of kovra cannot add knowledge directly (Kovra.add_knowledge is missing)")
    # Passed only when given: a kovra without scopes takes no metadata.
    scope = {"metadata": args["metadata"]} if "metadata" in args else {}
    return {"id": add(args["content"], node_type=args.get("node_type", "fact"),
                      confidence=args.get("confidence", 1.0), source_episodes=args.get("source_episodes", []),
                      supersedes=args.get("supersedes", []), **scope)}


def get_memory(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    kind, memory_id = args["kind"], args["id"]
    shown: dict[str, Any] | None = None
    if kind == "episode":
        if (episode := memory.store.get_episode(memory_id)) is not None:
            shown = _episode(episode)
    elif kind == "semantic":
        if (node := memory.store.get_node(memory_id)) is not None:
            shown = _node(node)
    elif (preference := memory.store.get_preference(memory_id)) is not None:
        shown = _preference(preference)
    if shown is None:
        raise ToolFailure(f"there is no {kind} memory with id {memory_id}")
    return shown


def update_knowledge(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    if "content" not in args and "confidence" not in args:
        raise ToolFailure("give content, confidence or both: there is nothing to change")
    return _node(memory.store.update_node(args["id"], content=args.get("content"), confidence=args.get("confidence")))


def forget(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    kind, memory_id = args["kind"], args["id"]
    if kind == "episode":
        memory.store.delete_episode(memory_id)
    elif kind == "semantic":
        memory.store.delete_node(memory_id)
    else:
        memory.store.delete_preference(memory_id)
    return {"deleted": True}


def forget_session(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    return _counts(memory.store.forget_session(args["session_id"]))


def list_knowledge(memory: Memory, args: dict[str, Any], _: Steps) -> dict[str, Any]:
    limit = args.get("limit", 50)
    offset = _offset(args["cursor"]) if "cursor" in args else 0
    # One more than the page tells whether another page follows.
    scope = {"metadata": args["metadata"]} if args.get("metadata") else {}
    nodes = memory.store.knowledge(kovra.PyKnowledgeFilter(limit=offset + limit + 1, **scope))
    page = nodes[offset:offset + limit]
    more = len(nodes) > offset + limit
    return {"knowledge": [_node(node) for node in page], "next_cursor": _cursor(offset + limit) if more else None}


def status(memory: Memory, _args: dict[str, Any], _: Steps) -> dict[str, Any]:
    return _counts(memory.store.status())


DREAM_MAX_SECONDS = 20
# A progress notification and the answer that follows it must reach the client
# in separate reads: a client may drop a notification that arrives together
# with its call's answer, as one it no longer expects.
PROGRESS_SETTLE_SECONDS = 0.1


class _PacedSteps:
    """Steps that remember when the last one was told, so that the answer can wait until it has settled."""

    def __init__(self, steps: Steps) -> None:
        self._steps = steps
        self._told = -1.0

    def step(self, done: int, total: int, message: str) -> None:
        self._steps.step(done, total, message)
        self._told = time.monotonic()

    def settle(self) -> None:
        wait = self._told + PROGRESS_SETTLE_SECONDS - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def dream(memory: Memory, args: dict[str, Any], steps: Steps) -> dict[str, Any]:
    # The stages of Kovra.dream, one by one, so that progress is told and a
    # cancellation is honoured between them; each stage commits on its own.
    # Consolidation drains the backlog batch by batch within the time allowed
    # and tells its progress (and honours a cancellation) after each batch.
    # Progress counts the episodes consolidated, then one for each stage.
    paced = _PacedSteps(steps)
    store = memory.store
    total = store.backlog() + 3

    def batch_done(done: int, remaining: int) -> None:
        nonlocal total
        total = max(total, done + remaining + 3)
        paced.step(done, total, f"consolidation: {done} episodes done, {remaining} waiting")

    paced.step(0, total, "consolidation")
    consolidation = _counts(store.consolidate_all(progress=batch_done,
                                                  max_seconds=args.get("max_seconds", DREAM_MAX_SECONDS)))
    done = consolidation["episodes_processed"]
    consolidation["remaining"] = store.backlog()
    report: dict[str, Any] = {"consolidation": consolidation}
    total = max(total, done + 3)
    for offset, (name, run) in enumerate([("transformation", store.transform), ("forgetting", store.forget)]):
        paced.step(done + offset + 1, total, name)
        report[name] = _counts(run())
    paced.settle()
    return report


# -- schemas ----------------------------------------------------------------------------

def _object(properties: dict[str, Any], required: tuple[str, ...] = (), extra: Any = False) -> dict[str, Any]:
    schema: dict[str, Any] = {"type": "object", "properties": properties, "additionalProperties": extra}
    if required:
        schema["required"] = list(required)
    return schema


def _text(description: str) -> dict[str, Any]:
    return {"type": "string", "minLength": 1, "description": description}


def _integer(description: str, **bounds: int) -> dict[str, Any]:
    return {"type": "integer", "description": description, **bounds}


def _confidence(description: str) -> dict[str, Any]:
    return {"type": "number", "minimum": 0, "maximum": 1, "description": description}


_ID = _integer("The memory's id, as recall, list_knowledge or remember gave it.", minimum=1)
_KIND = {"type": "string", "enum": KINDS, "description": "What the id names: an episode (a remembered turn), "
         "a semantic node (knowledge) or a preference."}
_SESSION = _text("The conversation the turn belongs to; the server's session when left out.")
_TIMESTAMP = "Unix seconds"
_LABELS = {"type": ["string", "number", "boolean"]}
_SCOPE = {"type": "object", "additionalProperties": _LABELS,
          "description": "Only memories of this scope, for example {\"user\": \"maya\"}: turns whose metadata and "
                         "knowledge whose scope holds every pair (preferences belong to no scope)."}
_NODE_FIELDS = {"kind": {"type": "string"}, "id": {"type": "integer"}, "content": {"type": "string"},
                "node_type": {"type": "string"}, "confidence": {"type": "number"},
                "source_episodes": {"type": "array", "items": {"type": "integer"}},
                "created_at": {"type": "integer"}, "last_corroborated": {"type": "integer"},
                "corroboration_count": {"type": "integer"}}
_NODE = _object(_NODE_FIELDS, ("kind", "id", "content", "node_type", "confidence"), extra=True)
_MEMORY = _object({"kind": {"type": "string", "enum": KINDS}, "id": {"type": "integer"},
                   "content": {"type": "string"}}, ("kind", "id", "content"), extra=True)
_COUNTS = {"type": "object", "additionalProperties": {"type": "number"}}
_ID_RESULT = _object({"id": {"type": "integer"}}, ("id",))

TOOLS: list[Tool] = [
    Tool("remember", "Remember a turn",
         "Store one turn of the conversation in long-term memory, in its own words. Use it for every user message "
         "that says something worth knowing later: facts about the user, their people, plans, preferences, "
         "decisions and commitments. Returns the new episode's id.",
         _object({"content": _text("The turn's text, as said."),
                  "role": {"type": "string", "enum": ROLES, "description": "Who said it (default user)."},
                  "session_id": _SESSION,
                  "timestamp": _integer(f"When it was said, in {_TIMESTAMP}; now when left out.", minimum=0),
                  "metadata": {"type": "object", "description": "Labels kept with the turn (str, number or "
                               "bool values).", "additionalProperties": _LABELS}},
                 ("content",)),
         _ID_RESULT, read_only=False, destructive=False, idempotent=False, run=remember),
    Tool("recall", "Recall memories",
         "Search long-term memory before answering anything that may depend on what the user said before: their "
         "name, preferences, people, projects, plans or earlier decisions. Ask in natural language; names and "
         "identifiers are matched exactly, other words by meaning when the server has an embedding model. "
         "Returns the best memories first: remembered turns (episode), knowledge (semantic) and preferences.",
         _object({"query": _text("The question, in natural language."),
                  "max_results": _integer(f"How many memories at most (default 10, at most {RECALL_MAX_RESULTS}).",
                                          minimum=1, maximum=RECALL_MAX_RESULTS),
                  "session_id": _text("Only turns of this conversation (knowledge and preferences, "
                                      "which belong to none, are left out)."),
                  "since": _integer(f"Only turns from this time on ({_TIMESTAMP})."),
                  "until": _integer(f"Only turns up to this time ({_TIMESTAMP})."),
                  "kinds": {"type": "array", "items": {"type": "string", "enum": KINDS}, "maxItems": 3,
                            "description": "Only these kinds of memory (default all)."},
                  "metadata": _SCOPE},
                 ("query",)),
         _object({"memories": {"type": "array", "items": _object({
             "kind": {"type": "string", "enum": KINDS}, "id": {"type": "integer"}, "content": {"type": "string"},
             "score": {"type": "number"}, "channels": {"type": "array", "items": {"type": "string"}},
             "timestamp": {"type": "integer"}, "session_id": {"type": "string"}, "confidence": {"type": "number"},
             "node_type": {"type": "string"}, "stale": {"type": "boolean"}},
             ("kind", "id", "content", "score", "channels", "timestamp"))}},
             ("memories",)),
         read_only=True, destructive=False, idempotent=False, run=recall),
    Tool("add_knowledge", "Add knowledge",
         "Store a lasting fact you have concluded about the user or their world, in one short sentence (\"The "
         "user lives in Porto\"). Cite the turns it comes from in source_episodes. When it replaces something "
         "that is no longer true, name the old knowledge ids in supersedes. Returns the new node's id.",
         _object({"content": _text("The knowledge, one short sentence."),
                  "node_type": {"type": "string", "enum": NODE_TYPES, "description": "Its kind (default fact)."},
                  "confidence": _confidence("How sure it is, from 0 to 1 (default 1)."),
                  "source_episodes": {"type": "array", "items": {"type": "integer", "minimum": 1},
                                      "description": "Ids of the remembered turns it comes from."},
                  "supersedes": {"type": "array", "items": {"type": "integer", "minimum": 1},
                                 "description": "Ids of knowledge this replaces."},
                  "metadata": {"type": "object", "additionalProperties": _LABELS,
                               "description": "Its scope, for example {\"user\": \"maya\"}: whose knowledge it is "
                                              "(default: the labels all its source turns share)."}},
                 ("content",)),
         _ID_RESULT, read_only=False, destructive=False, idempotent=False, run=add_knowledge),
    Tool("get_memory", "Get one memory",
         "Read one memory in full by its kind and id, for example the turns a piece of knowledge cites.",
         _object({"kind": _KIND, "id": _ID}, ("kind", "id")),
         _MEMORY, read_only=True, destructive=False, idempotent=True, run=get_memory),
    Tool("update_knowledge", "Correct knowledge",
         "Correct a piece of knowledge the user says is wrong or out of date: new content, new confidence or "
         "both. Returns the corrected node.",
         _object({"id": _ID, "content": _text("The corrected sentence."),
                  "confidence": _confidence("The new confidence, from 0 to 1.")},
                 ("id",)),
         _NODE, read_only=False, destructive=True, idempotent=True, run=update_knowledge),
    Tool("forget", "Forget a memory",
         "Delete one remembered turn (episode), piece of knowledge (semantic) or preference for good, when the "
         "user asks you to forget it. Nothing of it is kept.",
         _object({"kind": _KIND, "id": _ID}, ("kind", "id")),
         _object({"deleted": {"type": "boolean"}}, ("deleted",)),
         read_only=False, destructive=True, idempotent=False, run=forget),
    Tool("forget_session", "Forget a conversation",
         "Delete every remembered turn of one conversation, when the user asks to forget it. Returns what was "
         "deleted.",
         _object({"session_id": _text("The conversation to forget.")}, ("session_id",)),
         _COUNTS, read_only=False, destructive=True, idempotent=True, run=forget_session),
    Tool("list_knowledge", "List knowledge",
         "List what the memory knows, most confident first, one page at a time. Prefer recall to find something "
         "specific; use this to review the knowledge. Pass next_cursor back to get the next page (null: no more).",
         _object({"limit": _integer(f"Nodes per page (default 50, at most {LIST_MAX_LIMIT}).",
                                    minimum=1, maximum=LIST_MAX_LIMIT),
                  "cursor": _text("The next_cursor of the page before."),
                  "metadata": _SCOPE}),
         _object({"knowledge": {"type": "array", "items": _NODE}, "next_cursor": {"type": ["string", "null"]}},
                 ("knowledge", "next_cursor")),
         read_only=True, destructive=False, idempotent=True, run=list_knowledge),
    Tool("status", "Memory status",
         "Count what the memory holds: episodes, knowledge, preferences, links, embeddings, categories.",
         _object({}),
         {**_COUNTS, "required": sorted(COUNT_FIELDS)}, read_only=True, destructive=False, idempotent=True,
         run=status),
    Tool("dream", "Consolidate memory",
         "Tidy the memory, as sleep does: turn remembered turns into knowledge (when the server has a model), "
         "merge duplicates, weaken and drop what is no longer used. Run it now and then, for example at the end "
         "of a conversation. Returns what each stage did. It consolidates the turns waiting for as long as "
         "max_seconds allows; consolidation.remaining says how many still wait (call it again to go on).",
         _object({"max_seconds": {"type": "number", "minimum": 0, "maximum": 3600,
                                  "description": f"How long to consolidate, in seconds (default "
                                                 f"{DREAM_MAX_SECONDS}); at least one batch runs."}}),
         _object({"consolidation": {**_COUNTS, "required": ["episodes_processed", "remaining"]},
                  "transformation": _COUNTS, "forgetting": _COUNTS},
                 ("consolidation", "transformation", "forgetting")),
         read_only=False, destructive=True, idempotent=False, run=dream),
]

TOOLS_BY_NAME: dict[str, Tool] = {tool.name: tool for tool in TOOLS}
