"""A consolidation provider and an embedder for servers that speak the OpenAI HTTP API.

Local model servers (llama.cpp's llama-server, vLLM, LM Studio, Ollama's /v1)
and hosted services answer the same two requests: chat completions and
embeddings. `OpenAICompatibleProvider` extracts knowledge and impressions and
judges contradictions with a chat model; `OpenAICompatibleEmbedder` turns
texts into vectors.

    from kovra_tools.providers import OpenAICompatibleProvider, OpenAICompatibleEmbedder

    embedder = OpenAICompatibleEmbedder("http://127.0.0.1:8080/v1", "nomic-embed-text")
    provider = OpenAICompatibleProvider("http://127.0.0.1:8080/v1", "qwen2.5-7b-instruct", embedder=embedder)
    store.set_consolidation_provider(provider)

Both use only the standard library. Failures raise `ModelServerError` with
what the server answered; replies that are not what was asked for are kept as
far as they are valid, and what was dropped is counted in `stats`.
"""
from __future__ import annotations

import base64
import datetime
import math
import struct
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from . import prompts, replies
from .endpoint import Endpoint, ModelServerError, log
from .replies import Impression, Node

__all__ = ["OpenAICompatibleProvider", "OpenAICompatibleEmbedder", "ProviderStats", "EmbedderStats",
           "ModelServerError", "Node", "Impression"]

DEFAULT_TIMEOUT = 60.0      # seconds per connection attempt or wait for data; a local model can be slow
DEFAULT_MAX_RETRIES = 3
DEFAULT_BACKOFF = 0.5       # seconds before the first retry, doubled for each next one
DEFAULT_MAX_BACKOFF = 8.0   # the longest wait between two attempts, and the longest Retry-After honoured


@dataclass
class ProviderStats:
    """What a provider has sent and received since it was made (or since `stats` was replaced)."""
    requests: int = 0            # HTTP requests, retries included
    retries: int = 0             # of which repeated after a failure
    replies: int = 0             # completions received
    unreadable_replies: int = 0  # replies holding no JSON object of the asked shape: nothing kept
    prompt_tokens: int = 0       # as the server reports them in "usage"
    completion_tokens: int = 0
    episodes: int = 0            # episodes sent to extract_knowledge
    nodes: int = 0               # nodes handed to kovra
    impressions: int = 0         # impressions handed to kovra
    items_dropped: int = 0       # items of a reply dropped: no content, or citing no episode of the batch
    citations_dropped: int = 0   # episode ids cited that were not in the batch (or are not ids)
    uncited_episodes: int = 0    # episodes of a batch that no kept item cited
    contradictions_asked: int = 0  # detect_contradiction calls (one request each)
    contradictions_found: int = 0  # of which answered yes
    secrets_masked: int = 0      # occurrences of the API key or a configured secret masked out of replies


@dataclass
class EmbedderStats:
    """What an embedder has sent and received."""
    requests: int = 0            # HTTP requests, retries included
    retries: int = 0
    texts: int = 0               # texts embedded
    prompt_tokens: int = 0       # as the server reports them in "usage"


def _check_model(model: Any) -> str:
    if not isinstance(model, str) or not model.strip():
        raise ValueError(f"model must be a non-blank str, not {model!r}")
    return model


class OpenAICompatibleProvider:
    """A consolidation provider that asks a chat model, over an OpenAI-compatible HTTP API.

    - `base_url`: the API root, e.g. "http://127.0.0.1:8080/v1" ("/v1" is
      added to a bare "http://host:port"); `model`: the model's name there.
    - `api_key`: sent as a bearer token; never shown in a repr, an error or a
      log line, and never stored. Latin-1 text only (ValueError otherwise).
    - `timeout` (seconds per attempt, from connecting to the whole answer),
      `max_retries`, `backoff`, `max_backoff`: see kovra_tools.endpoint.
    - `user_name`: how the knowledge refers to the user ("Maya lives in Lisbon").
    - `temperature` (None: not sent), `max_tokens` (None: not sent).
    - `json_mode`: ask for a JSON object with `response_format`; a server that
      refuses the field is asked again without it, and not sent it again.
    - `embedder`: a callable from a list of texts to one vector each (e.g. an
      `OpenAICompatibleEmbedder`); the nodes of a batch are embedded in one call.
      Without it nodes carry no embedding, unless the store embeds them.
    - `cite_all`: when True, episodes of a batch that the reply cites nowhere
      are cited by one event "Conversation on <date>", so that they keep a link
      to some knowledge. Either way the store does not offer them again: once a
      consolidation has stored the answer for a batch, all of its episodes are
      done, cited or not.
    - `max_episode_chars`: longer episodes are cut in the prompt (None: never).
    - `secrets`: other texts that must never reach the store (passwords,
      tokens a conversation may mention). They and the API key are masked out
      of every node's content and every impression's domain and observation
      before kovra sees them (a model may quote them back), as they are out of
      errors; `stats.secrets_masked` counts each occurrence masked.

    A server failure raises ModelServerError (consolidation then rolls back,
    and the episodes are offered again next time). A reply that is not valid
    JSON gives no knowledge, an answer like any other: the store counts the
    batch as done. Items that cite no episode of the batch are dropped;
    `stats` counts both.
    """

    def __init__(self, base_url: str, model: str, api_key: str | None = None, timeout: float = DEFAULT_TIMEOUT,
                 max_retries: int = DEFAULT_MAX_RETRIES, *, backoff: float = DEFAULT_BACKOFF,
                 max_backoff: float = DEFAULT_MAX_BACKOFF, user_name: str = "the user",
                 temperature: float | None = 0.0, max_tokens: int | None = None, json_mode: bool = True,
                 embedder: Callable[[list[str]], Sequence[Sequence[float]]] | None = None, cite_all: bool = False,
                 max_episode_chars: int | None = 8000, secrets: Sequence[str] = ()) -> None:
        self.model = _check_model(model)
        self._endpoint = Endpoint(base_url, api_key, timeout, max_retries, backoff, max_backoff, secrets)
        if not isinstance(user_name, str) or not user_name.strip():
            raise ValueError(f"user_name must be a non-blank str, not {user_name!r}")
        if max_tokens is not None and (isinstance(max_tokens, bool) or not isinstance(max_tokens, int)
                                       or max_tokens < 1):
            raise ValueError(f"max_tokens must be an int >= 1 or None, not {max_tokens!r}")
        if max_episode_chars is not None and (isinstance(max_episode_chars, bool)
                                              or not isinstance(max_episode_chars, int) or max_episode_chars < 1):
            raise ValueError(f"max_episode_chars must be an int >= 1 or None, not {max_episode_chars!r}")
        if temperature is not None and (isinstance(temperature, bool) or not isinstance(temperature, (int, float))
                                        or not 0 <= temperature <= 2):
            raise ValueError(f"temperature must be a number from 0 to 2 or None, not {temperature!r}")
        if embedder is not None and not callable(embedder):
            raise TypeError(f"embedder must be callable, not {type(embedder).__name__}")
        self.user_name = user_name
        self.temperature = temperature
        self.max_tokens = max_tokens
        self.json_mode = bool(json_mode)
        self.embedder = embedder
        self.cite_all = bool(cite_all)
        self.max_episode_chars = max_episode_chars
        self.stats = ProviderStats()

    @property
    def base_url(self) -> str:
        """The API root requests go to."""
        return self._endpoint.root

    def __repr__(self) -> str:
        key = "'***'" if self._endpoint.has_key else "None"
        return f"OpenAICompatibleProvider(base_url={self.base_url!r}, model={self.model!r}, api_key={key})"

    # -- the provider protocol ----------------------------------------------------

    def extract_knowledge(self, episodes: Sequence[Any]) -> list[Node]:
        """Knowledge drawn from a batch of episodes, each node citing episodes of the batch."""
        episodes = list(episodes)
        self.stats.episodes += len(episodes)
        if not episodes:
            return []
        reply = self._complete(prompts.knowledge_messages(episodes, self.user_name, self.max_episode_chars))
        nodes, tally = replies.knowledge(reply, {e.id for e in episodes})
        self._count(tally)
        if tally.unreadable:
            return []
        for node in nodes:
            node.content = self._mask(node.content)
        cited = {i for node in nodes for i in node.source_episodes}
        uncited = [e for e in episodes if e.id not in cited]
        self.stats.uncited_episodes += len(uncited)
        if uncited and self.cite_all:
            nodes.append(Node(f"Conversation on {_day(uncited[0].timestamp)}", "event", 0.3,
                              [e.id for e in uncited]))
        if nodes and self.embedder is not None:
            vectors = self.embedder([node.content for node in nodes])
            if len(vectors) != len(nodes):
                raise ModelServerError(f"the embedder gave {len(vectors)} vectors for {len(nodes)} texts")
            for node, vector in zip(nodes, vectors):
                node.embedding = [float(x) for x in vector]
        self.stats.nodes += len(nodes)
        return nodes

    def extract_impressions(self, interaction: Any) -> list[Impression]:
        """Likes and dislikes that one interaction shows."""
        reply = self._complete(prompts.impressions_messages(interaction, self.user_name, self.max_episode_chars))
        found, tally = replies.impressions(reply)
        self._count(tally)
        for impression in found:
            impression.domain = self._mask(impression.domain)
            impression.observation = self._mask(impression.observation)
        self.stats.impressions += len(found)
        return found

    def detect_contradiction(self, a: Any, b: Any) -> bool:
        """Whether two semantic nodes cannot both be true: a strict yes or no (replies.contradiction);
        an unreadable reply counts as no. Counted in `stats`."""
        self.stats.contradictions_asked += 1
        verdict, tally = replies.contradiction(self._complete(prompts.contradiction_messages(a, b)))
        self._count(tally)
        self.stats.contradictions_found += verdict
        return verdict

    # -- one chat completion --------------------------------------------------------

    def _complete(self, messages: list[dict[str, str]]) -> str | None:
        """The text of the model's reply (None if it has none)."""
        payload: dict[str, Any] = {"model": self.model, "messages": messages}
        if self.temperature is not None:
            payload["temperature"] = self.temperature
        if self.max_tokens is not None:
            payload["max_tokens"] = self.max_tokens
        if self.json_mode:
            payload["response_format"] = {"type": "json_object"}
        try:
            answer = self._post("/chat/completions", payload)
        except ModelServerError as error:
            refused = error.status in (400, 422) and ("response_format" in error.answer
                                                      or "json_object" in error.answer)
            if not (self.json_mode and refused):
                raise
            log.warning("%s refuses response_format; asking without it from now on", self.base_url)
            self.json_mode = False
            del payload["response_format"]
            answer = self._post("/chat/completions", payload)
        body = answer if isinstance(answer, dict) else {}
        try:
            choice = body["choices"][0]
            message = choice["message"]
        except (KeyError, IndexError, TypeError):
            quoted = self._endpoint.quote(str(answer))
            raise ModelServerError(f"POST {self.base_url}/chat/completions: the answer is not a chat completion: "
                                   f"{quoted!r}", status=200, answer=quoted) from None
        self.stats.replies += 1
        usage = body.get("usage")
        if isinstance(usage, dict):
            self.stats.prompt_tokens += _count_of(usage.get("prompt_tokens"))
            self.stats.completion_tokens += _count_of(usage.get("completion_tokens"))
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(choice, dict) and choice.get("finish_reason") == "length":
            log.warning("%s: the reply was cut at the token limit; raise max_tokens if replies are unreadable",
                        self.base_url)
        return content if isinstance(content, str) else None

    def _post(self, path: str, payload: dict[str, Any]) -> Any:
        try:
            answer = self._endpoint.post(path, payload)
        except ModelServerError as error:
            self.stats.requests += error.attempts
            self.stats.retries += error.attempts - 1
            raise
        self.stats.requests += answer.attempts
        self.stats.retries += answer.attempts - 1
        return answer.body

    def _mask(self, text: str) -> str:
        """`text` without the API key and the configured secrets; each occurrence counted."""
        masked, found = self._endpoint.mask_counting(text)
        self.stats.secrets_masked += found
        return masked

    def _count(self, tally: replies.Tally) -> None:
        self.stats.unreadable_replies += tally.unreadable
        self.stats.items_dropped += tally.dropped
        self.stats.citations_dropped += tally.citations_dropped
        if tally.unreadable:
            log.warning("%s: a reply of %s holds no JSON object of the asked shape; nothing kept", self.base_url,
                        self.model)


class OpenAICompatibleEmbedder:
    """Texts to vectors through /embeddings of an OpenAI-compatible server.

    Call it with a list of texts: it returns one vector (a list of floats) per
    text, in order, sending at most `batch_size` texts per request. Every
    vector must have `dimensions` numbers if given, else as many as the first
    answer had (`dimension` then holds it). `base_url`, `model`, `api_key`,
    `timeout`, `max_retries`, `backoff` and `max_backoff` are as for
    OpenAICompatibleProvider. `name` is the model's name, for recording which
    model made a store's vectors.

    Raises ModelServerError when the server fails, or answers the wrong number
    of vectors, a vector of the wrong dimension, or one that is not finite.
    """

    def __init__(self, base_url: str, model: str, api_key: str | None = None, timeout: float = DEFAULT_TIMEOUT,
                 max_retries: int = DEFAULT_MAX_RETRIES, *, batch_size: int = 64, dimensions: int | None = None,
                 backoff: float = DEFAULT_BACKOFF, max_backoff: float = DEFAULT_MAX_BACKOFF) -> None:
        self.model = _check_model(model)
        self._endpoint = Endpoint(base_url, api_key, timeout, max_retries, backoff, max_backoff)
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or not 1 <= batch_size <= 2048:
            raise ValueError(f"batch_size must be an int from 1 to 2048, not {batch_size!r}")
        if dimensions is not None and (isinstance(dimensions, bool) or not isinstance(dimensions, int)
                                       or dimensions < 1):
            raise ValueError(f"dimensions must be an int >= 1 or None, not {dimensions!r}")
        self.batch_size = batch_size
        self.dimension = dimensions
        self.stats = EmbedderStats()

    @property
    def name(self) -> str:
        return self.model

    @property
    def base_url(self) -> str:
        return self._endpoint.root

    def __repr__(self) -> str:
        key = "'***'" if self._endpoint.has_key else "None"
        return (f"OpenAICompatibleEmbedder(base_url={self.base_url!r}, model={self.model!r}, api_key={key}, "
                f"batch_size={self.batch_size}, dimension={self.dimension})")

    def __call__(self, texts: Sequence[str]) -> list[list[float]]:
        """One vector per text, in the order of `texts`."""
        if isinstance(texts, (str, bytes)) or not isinstance(texts, Sequence):
            raise TypeError(f"texts must be a list of str, not {type(texts).__name__}")
        for text in texts:
            if not isinstance(text, str):
                raise TypeError(f"texts must be a list of str, not a list holding {type(text).__name__}")
        vectors: list[list[float]] = []
        for start in range(0, len(texts), self.batch_size):
            vectors += self._batch(list(texts[start:start + self.batch_size]))
        return vectors

    def embed(self, text: str) -> list[float]:
        """The vector of one text."""
        return self([text])[0]

    def _batch(self, texts: list[str]) -> list[list[float]]:
        url = f"{self.base_url}/embeddings"
        try:
            answer = self._endpoint.post("/embeddings", {"model": self.model, "input": texts})
        except ModelServerError as error:
            self.stats.requests += error.attempts
            self.stats.retries += error.attempts - 1
            raise
        self.stats.requests += answer.attempts
        self.stats.retries += answer.attempts - 1
        body = answer.body
        data = body.get("data") if isinstance(body, dict) else None
        if not isinstance(data, list) or not all(isinstance(item, dict) for item in data):
            quoted = self._endpoint.quote(str(body))
            raise ModelServerError(f"POST {url}: the answer is not a list of embeddings: {quoted!r}",
                                   status=200, answer=quoted)
        if len(data) != len(texts):
            raise ModelServerError(f"POST {url}: {len(data)} vectors answered for {len(texts)} texts", status=200)
        indexes = [item.get("index", position) for position, item in enumerate(data)]
        if sorted(i for i in indexes if isinstance(i, int) and not isinstance(i, bool)) != list(range(len(texts))):
            raise ModelServerError(f"POST {url}: the answer's indexes {indexes!r} are not 0 to {len(texts) - 1}",
                                   status=200)
        vectors: list[list[float]] = [[] for _ in texts]
        for index, item in zip(indexes, data):
            vectors[index] = self._vector(url, item.get("embedding"), index)
        usage = body.get("usage")
        if isinstance(usage, dict):
            self.stats.prompt_tokens += _count_of(usage.get("prompt_tokens"))
        self.stats.texts += len(texts)
        return vectors

    def _vector(self, url: str, value: Any, index: int) -> list[float]:
        if isinstance(value, str):   # encoding_format "base64": little-endian float32
            try:
                raw = base64.b64decode(value, validate=True)
            except ValueError:
                raw = b"\x00"
            if len(raw) % 4:
                raise ModelServerError(f"POST {url}: vector {index} is not valid base64 float32", status=200)
            value = list(struct.unpack(f"<{len(raw) // 4}f", raw))
        if not isinstance(value, list) or not value or not all(_finite(x) for x in value):
            raise ModelServerError(f"POST {url}: vector {index} is not a non-empty list of finite numbers",
                                   status=200)
        if self.dimension is None:
            self.dimension = len(value)
        elif len(value) != self.dimension:
            raise ModelServerError(f"POST {url}: vector {index} has {len(value)} dimensions; expected "
                                   f"{self.dimension}", status=200)
        return [float(x) for x in value]


def _finite(value: Any) -> bool:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:   # an integer beyond any float
        return False


def _count_of(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else 0


def _day(timestamp: int) -> str:
    try:
        when = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return "an unknown day"
    return f"{when:%A} {when.day} {when:%B %Y}"
