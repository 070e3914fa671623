"""The Model Context Protocol over stdio: JSON-RPC 2.0, one message per line.

`Session.serve` reads requests from one stream and writes answers to another.
The reading thread answers `initialize`, `ping` and `tools/list` itself and
hands each `tools/call` to one worker thread, which owns the store; so pings
and cancellations are answered while a long call (a dream) runs, and the
calls run one at a time, in the order they came.

The server survives any line: a message it cannot use is answered with a
JSON-RPC error (with id null when the id itself is unusable), a tool that
fails answers its call with an error and the worker goes on, and text that
cannot be written as UTF-8 (a lone surrogate a client sent) is escaped.
"""
from __future__ import annotations

import base64
import binascii
import json
import logging
import queue
import threading
from collections.abc import Iterable
from typing import Any, BinaryIO

from .mcp_tools import TOOLS, TOOLS_BY_NAME, Memory, Tool, ToolFailure

log = logging.getLogger("kovra_tools.mcp")

# Newest first: a client asking for one of these gets it; any other, the newest.
PROTOCOL_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

INSTRUCTIONS = """\
This server is the user's long-term memory, kept across conversations and shared by every client of the user.
- Recall before you answer anything that may depend on what the user told you before (their name, people, \
preferences, projects, plans, earlier decisions): call recall with a natural-language question. An empty answer \
means nothing is known; do not guess.
- Remember as you go: call remember with each user turn that says something worth knowing later, in the user's \
own words. Small talk needs no remembering.
- When you conclude a lasting fact, store it with add_knowledge, citing the turns in source_episodes; when it \
replaces an old fact, name the old ids in supersedes. Correct a wrong fact with update_knowledge.
- Forget (forget, forget_session) only when the user asks. Never store passwords, keys or other secrets.
- Call dream now and then, for example at the end of a conversation, to consolidate and tidy the memory."""


class RequestError(Exception):
    """A request answered with a JSON-RPC error."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


class Cancelled(Exception):
    """The client cancelled the call: it gets no answer."""


class Call:
    """One `tools/call` waiting for or running on the worker."""

    def __init__(self, request_id: Any, tool: Tool, arguments: dict[str, Any], progress_token: Any,
                 session: Session) -> None:
        self.request_id = request_id
        self.tool = tool
        self.arguments = arguments
        self.progress_token = progress_token
        self.cancelled = threading.Event()
        self._session = session

    def step(self, done: int, total: int, message: str) -> None:
        """Before each step of a long tool: stop if cancelled, else tell the progress when asked to."""
        if self.cancelled.is_set():
            raise Cancelled()
        if self.progress_token is not None:
            self._session.send({"jsonrpc": "2.0", "method": "notifications/progress",
                                "params": {"progressToken": self.progress_token, "progress": done, "total": total,
                                           "message": message}})


class Session:
    """One client on the other end of the streams, served until its input ends."""

    def __init__(self, memory: Memory, output: BinaryIO, version: str, tools_page_size: int) -> None:
        self.memory = memory
        self.version = version
        self.tools_page_size = tools_page_size
        self._output = output
        self._output_lock = threading.Lock()
        self._initialized = False
        self._calls: queue.Queue[Call | None] = queue.Queue()
        self._pending: dict[Any, Call] = {}
        self._pending_lock = threading.Lock()
        self._worker = threading.Thread(target=self._work, name="kovra-mcp tools", daemon=True)

    def serve(self, lines: Iterable[bytes]) -> None:
        """Answers every message of `lines`; at their end, finishes the calls taken and returns."""
        self._worker.start()
        try:
            for line in lines:
                if line.strip():
                    self.receive(line)
        finally:
            self._calls.put(None)
        self._worker.join()

    # -- writing ------------------------------------------------------------------------

    def send(self, message: dict[str, Any]) -> None:
        """Writes one message; never raises (a fault is logged, and a request still gets an error answer)."""
        data = _encoded(message)
        if data is None:
            log.error("cannot write an answer as JSON: %r", message)
            if "id" not in message:
                return
            data = _encoded({"jsonrpc": "2.0", "id": message["id"],
                             "error": {"code": INTERNAL_ERROR,
                                       "message": "internal error: the answer cannot be written as JSON"}})
            if data is None:
                return
        with self._output_lock:
            try:
                self._output.write(data)
                self._output.flush()
            except (OSError, ValueError) as error:   # the client has gone; its input's end stops the server
                log.debug("cannot write to the client: %s", error)

    def _answer(self, request_id: Any, result: dict[str, Any]) -> None:
        self.send({"jsonrpc": "2.0", "id": request_id, "result": result})

    def _error(self, request_id: Any, code: int, message: str) -> None:
        self.send({"jsonrpc": "2.0", "id": request_id, "error": {"code": code, "message": message}})

    # -- reading ------------------------------------------------------------------------

    def receive(self, line: bytes) -> None:
        """Handles one line of input; never raises for anything the line holds."""
        try:
            self._receive(line)
        except Exception as error:   # a fault of the server: logged, and the loop goes on
            log.exception("a message could not be handled")
            self._error(None, INTERNAL_ERROR, f"internal error: {type(error).__name__}: {error}")

    def _receive(self, line: bytes) -> None:
        try:
            message = json.loads(line, parse_constant=_refuse_constant)
        except (ValueError, RecursionError) as error:
            self._error(None, PARSE_ERROR, f"parse error: {error}")
            return
        if not isinstance(message, dict):
            self._error(None, INVALID_REQUEST, "invalid request: a message must be a JSON object (batches are "
                                               "not supported)")
            return
        request_id = message.get("id")
        has_id = "id" in message
        if has_id and not _usable_id(request_id):
            self._error(None, INVALID_REQUEST, "invalid request: id must be a string or an integer")
            return
        if "method" not in message and ("result" in message or "error" in message):
            return   # an answer to a request; this server sends none
        method = message.get("method")
        if message.get("jsonrpc") != "2.0" or not isinstance(method, str):
            self._error(request_id, INVALID_REQUEST, 'invalid request: it needs "jsonrpc": "2.0" and a method name')
            return
        params = message.get("params", {})
        if not has_id:
            self._notified(method, params)
            return
        try:
            if not isinstance(params, dict):
                raise RequestError(INVALID_PARAMS, f"invalid params: {_shown(method)} takes an object")
            result = self._request(request_id, method, params)
            if result is not None:
                self._answer(request_id, result)
        except RequestError as error:
            self._error(request_id, error.code, str(error))
        except Exception as error:   # a fault of the server: answered, and the loop goes on
            log.exception("%s failed", _shown(method))
            self._error(request_id, INTERNAL_ERROR, f"internal error: {type(error).__name__}: {error}")

    def _notified(self, method: str, params: Any) -> None:
        if method == "notifications/initialized":
            self._initialized = True
        elif method == "notifications/cancelled" and isinstance(params, dict) and _usable_id(params.get("requestId")):
            with self._pending_lock:
                call = self._pending.get(params.get("requestId"))
            if call is not None:
                call.cancelled.set()
                log.info("call %r cancelled: %s", call.request_id, params.get("reason", "no reason given"))
        # Any other notification needs nothing.

    def _request(self, request_id: Any, method: str, params: dict[str, Any]) -> dict[str, Any] | None:
        if method == "initialize":
            return self._initialize(params)
        if method == "ping":
            return {}
        if method not in ("tools/list", "tools/call"):
            raise RequestError(METHOD_NOT_FOUND, f"method not found: {_shown(method)}")
        if not self._initialized:
            raise RequestError(INVALID_REQUEST, f"invalid request: {method} before initialize")
        if method == "tools/list":
            return self._list_tools(params)
        self._call_tool(request_id, params)
        return None

    def _initialize(self, params: dict[str, Any]) -> dict[str, Any]:
        asked = params.get("protocolVersion")
        version = asked if asked in PROTOCOL_VERSIONS else PROTOCOL_VERSIONS[0]
        client = params.get("clientInfo")
        log.info("client %s asks for protocol %s; answering %s",
                 client.get("name") if isinstance(client, dict) else "without a name", asked, version)
        # Some clients send requests before notifications/initialized; they are served.
        self._initialized = True
        return {"protocolVersion": version, "capabilities": {"tools": {"listChanged": False}},
                "serverInfo": {"name": "kovra", "title": "kovra memory", "version": self.version},
                "instructions": INSTRUCTIONS}

    def _tools(self) -> list[Tool]:
        return [tool for tool in TOOLS if tool.read_only or not self.memory.read_only]

    def _list_tools(self, params: dict[str, Any]) -> dict[str, Any]:
        tools = self._tools()
        start = 0
        if params.get("cursor") is not None:
            start = _tools_offset(params["cursor"], len(tools))
        end = start + self.tools_page_size
        page: dict[str, Any] = {"tools": [tool.listing() for tool in tools[start:end]]}
        if end < len(tools):
            page["nextCursor"] = base64.urlsafe_b64encode(f"tools:{end}".encode()).decode()
        return page

    def _call_tool(self, request_id: Any, params: dict[str, Any]) -> None:
        name = params.get("name")
        if not isinstance(name, str):
            raise RequestError(INVALID_PARAMS, "invalid params: tools/call needs the tool's name")
        tool = TOOLS_BY_NAME.get(name)
        if tool is None:
            raise RequestError(INVALID_PARAMS, f"unknown tool: {_shown(name)}")
        arguments = params.get("arguments", {})
        arguments = {} if arguments is None else arguments
        if not isinstance(arguments, dict):
            raise RequestError(INVALID_PARAMS, "invalid params: the arguments must be an object")
        meta = params.get("_meta")
        token = meta.get("progressToken") if isinstance(meta, dict) else None
        if not self._worker.is_alive():   # never expected; said rather than leaving the call unanswered
            raise RequestError(INTERNAL_ERROR, "internal error: the tool worker has stopped")
        call = Call(request_id, tool, arguments, token, self)
        with self._pending_lock:
            if request_id in self._pending:
                raise RequestError(INVALID_REQUEST, f"invalid request: id {request_id!r} is already in use")
            self._pending[request_id] = call
        self._calls.put(call)

    # -- the worker ---------------------------------------------------------------------

    def _work(self) -> None:
        while (call := self._calls.get()) is not None:
            try:
                self._run(call)
            except Exception as error:   # a fault outside the tool itself: the call is answered, the worker goes on
                log.exception("call %r failed", call.request_id)
                self._error(call.request_id, INTERNAL_ERROR, f"internal error: {type(error).__name__}: {error}")
            finally:
                with self._pending_lock:
                    self._pending.pop(call.request_id, None)

    def _run(self, call: Call) -> None:
        if call.cancelled.is_set():
            return
        answer: dict[str, Any]
        try:
            result = call.tool.call(self.memory, call.arguments, call)
            answer = {"content": [{"type": "text", "text": json.dumps(result, ensure_ascii=False, allow_nan=False)}],
                      "structuredContent": result}
        except Cancelled:
            return
        except ToolFailure as failure:
            answer = {"content": [{"type": "text", "text": str(failure)}], "isError": True}
        except Exception as error:
            log.exception("tool %s failed", call.tool.name)
            self._error(call.request_id, INTERNAL_ERROR, f"internal error: {type(error).__name__}: {error}")
            return
        if not call.cancelled.is_set():
            self._answer(call.request_id, answer)


def _tools_offset(cursor: Any, count: int) -> int:
    try:
        kind, _, offset = base64.urlsafe_b64decode(str(cursor).encode("ascii")).decode().partition(":")
        if kind == "tools" and offset.isdigit() and int(offset) <= count:
            return int(offset)
    except (binascii.Error, UnicodeError, ValueError):
        pass
    raise RequestError(INVALID_PARAMS, f"invalid params: cursor {cursor!r} is not one that tools/list returned")


def _encoded(message: dict[str, Any]) -> bytes | None:
    """The message as one line of UTF-8 JSON, lone surrogates escaped; None when it is not JSON at all."""
    try:
        text = json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return None
    try:
        return text.encode() + b"\n"
    except UnicodeEncodeError:   # JSON's \u escapes carry what UTF-8 cannot
        return json.dumps(message, ensure_ascii=True, separators=(",", ":"), allow_nan=False).encode() + b"\n"


def _usable_id(request_id: Any) -> bool:
    """An id this server can keep and send back: an integer, or a string that UTF-8 can carry."""
    if isinstance(request_id, bool):
        return False
    if isinstance(request_id, int):
        return True
    return isinstance(request_id, str) and _is_utf8(request_id)


def _is_utf8(text: str) -> bool:
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def _shown(name: str) -> str:
    """A name from the client, as a message shows it: as it is, or escaped when UTF-8 cannot carry it."""
    return name if _is_utf8(name) else name.encode("utf-8", "backslashreplace").decode()


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")
