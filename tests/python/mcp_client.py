"""A small MCP client for tests: starts `python -m kovra_tools.mcp` and talks to it over its stdin and stdout.

Every line the server writes to stdout must be a JSON-RPC message; anything
else is kept in `garbage`, which the tests expect to stay empty.
"""
from __future__ import annotations

import itertools
import json
import os
import queue
import subprocess
import sys
import threading
from typing import Any

TIMEOUT = 20.0


class McpServer:
    def __init__(self, store: Any, *options: str, env: dict[str, str] | None = None,
                 code: str | None = None) -> None:
        """`code`, when given, is Python run in place of `-m kovra_tools.mcp` (it calls main itself)."""
        command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "kovra_tools.mcp"]
        full_env = {**os.environ, **(env or {})}
        self.process = subprocess.Popen([*command, "--store", str(store), *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.messages: queue.Queue[dict[str, Any] | None] = queue.Queue()
        self.notifications: list[dict[str, Any]] = []
        self.garbage: list[bytes] = []
        self.stderr = b""
        self._ids = itertools.count(1)
        self._early: dict[Any, dict[str, Any]] = {}
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read_stdout(self) -> None:
        for line in self.process.stdout:
            try:
                self.messages.put(json.loads(line))
            except ValueError:
                self.garbage.append(line)
        self.messages.put(None)

    def _read_stderr(self) -> None:
        self.stderr = self.process.stderr.read()

    # -- sending ----------------------------------------------------------------------

    def send_raw(self, line: bytes) -> None:
        self.process.stdin.write(line.rstrip(b"\n") + b"\n")
        self.process.stdin.flush()

    def send(self, message: dict[str, Any]) -> None:
        self.send_raw(json.dumps(message).encode())

    def start_request(self, method: str, params: dict[str, Any] | None = None) -> int:
        request_id = next(self._ids)
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return request_id

    def notify(self, method: str, params: dict[str, Any] | None = None) -> None:
        self.send({"jsonrpc": "2.0", "method": method, **({"params": params} if params is not None else {})})

    # -- receiving --------------------------------------------------------------------

    def receive(self, timeout: float = TIMEOUT) -> dict[str, Any] | None:
        """The next message (None at the end of the output); raises queue.Empty after `timeout`."""
        return self.messages.get(timeout=timeout)

    def response(self, request_id: Any, timeout: float = TIMEOUT) -> dict[str, Any]:
        """The answer to `request_id`; notifications met on the way go to `notifications`."""
        if request_id in self._early:
            return self._early.pop(request_id)
        while True:
            message = self.receive(timeout)
            assert message is not None, f"the server ended before answering: {self.stderr.decode()}"
            if "method" in message:
                self.notifications.append(message)
            elif message.get("id") == request_id:
                return message
            else:
                self._early[message.get("id")] = message

    def request(self, method: str, params: dict[str, Any] | None = None) -> dict[str, Any]:
        return self.response(self.start_request(method, params))

    def initialize(self, version: str = "2025-11-25") -> dict[str, Any]:
        answer = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                             "clientInfo": {"name": "test", "version": "1"}})
        self.notify("notifications/initialized")
        return answer

    def call(self, name: str, arguments: dict[str, Any] | None = None, **meta: Any) -> dict[str, Any]:
        """The result of a tools/call (raises AssertionError on a protocol error)."""
        params: dict[str, Any] = {"name": name, "arguments": arguments or {}}
        if meta:
            params["_meta"] = meta
        answer = self.request("tools/call", params)
        assert "result" in answer, answer
        return answer["result"]

    def value(self, name: str, arguments: dict[str, Any] | None = None) -> dict[str, Any]:
        """The structured result of a successful call, checked to equal its text."""
        result = self.call(name, arguments)
        assert not result.get("isError"), result
        assert json.loads(result["content"][0]["text"]) == result["structuredContent"]
        return result["structuredContent"]

    def close(self, timeout: float = TIMEOUT) -> int:
        """Ends the input, as clients do, and returns the exit status."""
        if not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        self._stderr_reader.join(timeout)
        return code

    def __enter__(self) -> McpServer:
        return self

    def __exit__(self, *_: object) -> None:
        if self.process.poll() is None:
            self.close()
