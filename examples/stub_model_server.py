"""A stand-in for a model server: the OpenAI HTTP API answered by the reference rules.

It answers POST /v1/chat/completions and /v1/embeddings on 127.0.0.1 the way a
model server would, but the "model" is reference_provider.py: the knowledge it
extracts from a batch of episodes, and its hashed embeddings. It lets the
example's model path run offline, and it counts what a client sends, so that
the cost of a consolidation (requests, tokens) can be measured without a model.
Tokens are estimated as a quarter of the characters, the usual rule of thumb
for English text with the common tokenizers.

    python3 examples/stub_model_server.py --port 8080
    python3 examples/agent_session.py --base-url http://127.0.0.1:8080/v1 --model stub --embedding-model stub
"""
from __future__ import annotations

import argparse
import datetime
import json
import math
import threading
import types
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from reference_provider import ReferenceProvider, embed, topic_of, words

KINDS = {"fact": "facts", "relationship": "relationships", "event": "events", "concept": "concepts"}


def estimated_tokens(text: str) -> int:
    return math.ceil(len(text) / 4)


@dataclass
class Counters:
    """What the server has been sent and has answered."""
    requests: dict[str, int] = field(default_factory=dict)   # path -> requests
    prompt_tokens: int = 0          # of chat requests
    completion_tokens: int = 0
    embedded_texts: int = 0
    embedding_tokens: int = 0
    # task ("knowledge", "impressions", "contradiction", "other") -> [requests, prompt, completion tokens]
    tasks: dict[str, list[int]] = field(default_factory=dict)


def task_of(messages: list[dict]) -> str:
    """Which of the provider's questions a chat request asks."""
    system, user = messages[0]["content"], messages[-1]["content"]
    if user.startswith("Episodes:"):
        return "knowledge"
    if user.startswith("Interaction:"):
        return "impressions"
    return "contradiction" if "contradiction" in system else "other"


class RuleBasedModel:
    """The answers: knowledge by the reference rules, embeddings by the reference hashing."""

    def __init__(self, user_name: str) -> None:
        self.rules = ReferenceProvider(user_name)
        self.ignore = frozenset(words(user_name))   # as the rules leave the name out of their embeddings

    def chat(self, messages: list[dict]) -> str:
        system, user = messages[0]["content"], messages[-1]["content"]
        if user.startswith("Episodes:"):
            batch = json.loads(user[len("Episodes:"):])
            episodes = [types.SimpleNamespace(id=e["id"], role=e["role"], content=e["text"],
                                              timestamp=_unix(e["time"])) for e in batch]
            reply: dict[str, list] = {kind: [] for kind in KINDS.values()}
            for node in self.rules.extract_knowledge(episodes):
                reply[KINDS[node.node_type]].append(
                    {"content": node.content, "episodes": node.source_episodes, "confidence": node.confidence})
            return json.dumps(reply)
        if user.startswith("Interaction:"):
            turn = json.loads(user[len("Interaction:"):])
            found = self.rules.extract_impressions(types.SimpleNamespace(text=turn["text"]))
            return json.dumps({"impressions": [vars(i) for i in found]})
        if "contradiction" in system:
            pair = json.loads(user)
            verdict = self.rules.detect_contradiction(types.SimpleNamespace(content=pair["a"]),
                                                      types.SimpleNamespace(content=pair["b"]))
            return json.dumps({"contradiction": verdict})
        return "I can only play the memory extractor."

    def embed(self, text: str) -> list[float]:
        return embed(text, topic_of(text), self.ignore)


def _unix(iso: str) -> int:
    return int(datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp())


class StubModelServer:
    """The server, on 127.0.0.1 and a free port, answering from its own thread."""

    def __init__(self, user_name: str = "Maya", port: int = 0) -> None:
        self.model = RuleBasedModel(user_name)
        self.counters = Counters()
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))))
                status, answer = server.answer(self.path, body)
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args) -> None:
                pass

        self._http = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._thread = threading.Thread(target=self._http.serve_forever, args=(0.02,), daemon=True)

    @property
    def base_url(self) -> str:
        host, port = self._http.server_address[:2]
        return f"http://{host}:{port}/v1"

    def answer(self, path: str, body: dict) -> tuple[int, dict]:
        with self._lock:
            self.counters.requests[path] = self.counters.requests.get(path, 0) + 1
            if path == "/v1/chat/completions":
                prompt = estimated_tokens("".join(m["content"] for m in body["messages"]))
                content = self.model.chat(body["messages"])
                completion = estimated_tokens(content)
                self.counters.prompt_tokens += prompt
                self.counters.completion_tokens += completion
                task = self.counters.tasks.setdefault(task_of(body["messages"]), [0, 0, 0])
                task[0], task[1], task[2] = task[0] + 1, task[1] + prompt, task[2] + completion
                return 200, {"object": "chat.completion", "model": body["model"],
                             "choices": [{"index": 0, "finish_reason": "stop",
                                          "message": {"role": "assistant", "content": content}}],
                             "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                                       "total_tokens": prompt + completion}}
            if path == "/v1/embeddings":
                texts = body["input"] if isinstance(body["input"], list) else [body["input"]]
                prompt = sum(estimated_tokens(t) for t in texts)
                self.counters.embedding_tokens += prompt
                self.counters.embedded_texts += len(texts)
                return 200, {"object": "list", "model": body["model"],
                             "data": [{"object": "embedding", "index": i, "embedding": self.model.embed(t)}
                                      for i, t in enumerate(texts)],
                             "usage": {"prompt_tokens": prompt, "total_tokens": prompt}}
            return 404, {"error": {"message": f"no such endpoint: {path}"}}

    def __enter__(self) -> StubModelServer:
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--user-name", default="Maya")
    args = parser.parse_args()
    with StubModelServer(args.user_name, args.port) as server:
        print(f"answering on {server.base_url} (Ctrl-C stops)", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
    print(server.counters)


if __name__ == "__main__":
    main()
