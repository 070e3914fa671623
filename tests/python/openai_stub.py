"""An OpenAI-compatible HTTP server for tests: on 127.0.0.1 and a free port, it
answers from a script of replies and records every request it receives."""
from __future__ import annotations

import gc
import json
import threading
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]   # names in lower case
    body: Any                 # the decoded JSON body


@dataclass
class Reply:
    status: int = 200
    body: Any = None                      # dict/list: sent as JSON; str or bytes: sent as they are
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0                    # seconds to wait before answering


def completion(content: Any, prompt_tokens: int = 10, completion_tokens: int = 5,
               finish_reason: str = "stop") -> dict:
    """A chat completion answer whose message content is `content` (a dict is sent as its JSON text)."""
    text = json.dumps(content) if isinstance(content, (dict, list)) else content
    return {"object": "chat.completion", "model": "stub",
            "choices": [{"index": 0, "finish_reason": finish_reason, "message": {"role": "assistant", "content": text}}],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens}}


def embeddings(vectors: list, order: list[int] | None = None, tokens: int = 3) -> dict:
    """An embeddings answer; `order` lists the indexes in the order the items are sent."""
    order = list(range(len(vectors))) if order is None else order
    return {"object": "list", "model": "stub",
            "data": [{"object": "embedding", "index": i, "embedding": vectors[i]} for i in order],
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}


class StubServer:
    """Answers each request with the next scripted reply (`then`), or with `default` once the script is spent."""

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self.script: deque[Reply] = deque()
        self.default = Reply(500, {"error": {"message": "the test scripted no reply"}})
        self._closing = threading.Event()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:  # noqa: N802
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw
                stub.requests.append(Request("POST", self.path, {k.lower(): v for k, v in self.headers.items()},
                                             body))
                reply = stub.script.popleft() if stub.script else stub.default
                if reply.delay and stub._closing.wait(reply.delay):
                    return
                data = reply.body if isinstance(reply.body, bytes) else (
                    reply.body.encode() if isinstance(reply.body, str) else json.dumps(reply.body).encode())
                try:
                    self.send_response(reply.status)
                    for name, value in reply.headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass   # the client gave up waiting

            def log_message(self, *args: object) -> None:
                pass

        self._http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._http.daemon_threads = True
        self._thread = threading.Thread(target=self._http.serve_forever, args=(0.02,), daemon=True)

    @property
    def url(self) -> str:
        """The API root, e.g. http://127.0.0.1:41234/v1."""
        return f"http://127.0.0.1:{self._http.server_address[1]}/v1"

    def then(self, *replies: Reply) -> StubServer:
        self.script.extend(replies)
        return self

    def __enter__(self) -> StubServer:
        # A store may only be freed on its own thread: collect cyclic garbage holding one here,
        # before the server's threads start allocating and could collect it there.
        gc.collect()
        self._thread.start()
        return self

    def __exit__(self, *_: object) -> None:
        self._closing.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()
        gc.collect()
