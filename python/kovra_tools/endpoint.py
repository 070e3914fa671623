"""JSON over HTTP to an OpenAI-compatible server: timeouts, retries, clear errors.

One `Endpoint` per server. It posts a JSON body to a path under the server's
API root and returns the decoded JSON answer. Answers 429 and 5xx, refused or
dropped connections and timeouts are retried with exponential backoff (a
Retry-After up to `max_backoff` seconds is honoured); anything else fails at
once with a `ModelServerError` that says what the server answered.

The API key is held in a `Secret`, which never shows in a repr or str; it is
read only to build the Authorization header, and is masked out of any server
text quoted in an error or a log line, as are the other secrets an endpoint is
given.
"""
from __future__ import annotations

import email.utils
import functools
import http.client
import ipaddress
import json
import logging
import math
import re
import socket
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from . import json_depth

log = logging.getLogger("kovra_tools.providers")

# Statuses worth another attempt: rate limiting and server-side failures.
RETRY_STATUSES = frozenset({408, 409, 429}) | frozenset(range(500, 600))
MAX_ANSWER_BYTES = 64 * 1024 * 1024   # an embeddings answer for a large batch stays well below
QUOTE_CHARS = 300                     # how much of a server's text an error message quotes


class ModelServerError(RuntimeError):
    """The model server failed, or answered something that is not a usable reply.

    `status` is the HTTP status (None when no answer came), `answer` the
    server's own text (quoted, shortened, without the API key) and `attempts`
    the number of requests made."""

    def __init__(self, message: str, *, status: int | None = None, answer: str = "", attempts: int = 1) -> None:
        super().__init__(message)
        self.status = status
        self.answer = answer
        self.attempts = attempts


class Secret:
    """An API key that keeps out of reprs, str(), logs and error messages."""

    __slots__ = ("_value", "_placeholder", "_pattern")

    def __init__(self, value: str, name: str = "api_key", placeholder: str = "[api key]",
                 header: bool = True) -> None:
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a str or None, not {type(value).__name__}")
        if not value.strip() or any(c in value for c in "\r\n\0"):
            raise ValueError(f"{name} must be one non-blank line of text")
        if header and any(ord(c) > 0xFF for c in value):
            # (The key is not quoted: an HTTP header carries Latin-1 text only.)
            raise ValueError(f"{name} must hold Latin-1 characters only, as an HTTP header does")
        self._value = value
        self._placeholder = placeholder
        # In any letter case: a reply may fold the case of what it quotes (a domain, say).
        self._pattern = re.compile(re.escape(value), re.IGNORECASE)

    def reveal(self) -> str:
        return self._value

    def mask(self, text: str) -> str:
        """`text` with every occurrence of the secret (in any letter case) replaced."""
        return self._pattern.sub(lambda _: self._placeholder, text)

    def occurrences(self, text: str) -> int:
        """How many times the secret occurs in `text` (what `mask` replaces)."""
        return len(self._pattern.findall(text))

    def __repr__(self) -> str:
        return "'***'"

    __str__ = __repr__

    def __reduce__(self) -> Any:
        raise TypeError("an API key is not pickled")


def api_root(base_url: str) -> str:
    """The server's API root from `base_url`: http(s) only, no credentials, "/v1" added to a bare host.

    Raises ValueError (without quoting a URL that holds credentials)."""
    if not isinstance(base_url, str):
        raise TypeError(f"base_url must be a str, not {type(base_url).__name__}")
    parts = urllib.parse.urlsplit(base_url.strip())
    if parts.username is not None or parts.password is not None:
        raise ValueError("base_url must not hold credentials: pass the key as api_key")
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError(f"base_url must be an http:// or https:// URL with a host, not {base_url!r}")
    if parts.query or parts.fragment:   # (not quoted: a query may carry a key)
        raise ValueError("base_url must not have a query or a fragment")
    path = parts.path.rstrip("/") or "/v1"
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, "", ""))


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Watchdog:
    """Ends one request when its time is up, however the server paces it.

    A socket timeout bounds each wait for data, not the whole answer: a
    server sending a byte (or a header line) every so often would never trip
    it. The watchdog shuts the request's sockets down once `seconds` have
    passed, which ends any read in progress."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.expired = False
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True

    def __enter__(self) -> _Watchdog:
        self._timer.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._timer.cancel()

    def watch(self, sock: socket.socket) -> None:
        with self._lock:
            self._sockets.append(sock)
            if self.expired:
                _shut(sock)

    def _expire(self) -> None:
        with self._lock:
            self.expired = True
            for sock in self._sockets:
                _shut(sock)


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:   # already closed
        pass


class _WatchedHTTPConnection(http.client.HTTPConnection):
    def __init__(self, *args: Any, watchdog: _Watchdog, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._watchdog = watchdog

    def connect(self) -> None:
        super().connect()  # for HTTPS, the TLS handshake is part of it
        self._watchdog.watch(self.sock)


class _WatchedHTTPSConnection(_WatchedHTTPConnection, http.client.HTTPSConnection):
    pass


class _WatchedHTTPHandler(urllib.request.HTTPHandler):
    def http_open(self, req: Any) -> Any:
        return self.do_open(functools.partial(_WatchedHTTPConnection, watchdog=req.watchdog), req)


class _WatchedHTTPSHandler(urllib.request.HTTPSHandler):
    def https_open(self, req: Any) -> Any:
        return self.do_open(functools.partial(_WatchedHTTPSConnection, watchdog=req.watchdog), req,
                            context=getattr(self, "_context", None))


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """A redirect becomes an error: following it would resend the key to wherever it points."""

    def redirect_request(self, req: urllib.request.Request, fp: Any, code: int, msg: str, headers: Any,
                         newurl: str) -> None:
        return None


@dataclass
class Answer:
    """A decoded JSON answer and how many requests it took."""
    body: Any
    attempts: int


class Endpoint:
    """POSTs JSON to paths under one API root, retrying what is worth retrying.

    `timeout` bounds each attempt, from connecting to the last byte of the
    answer (seconds); `max_retries` is the number of attempts after the first;
    the wait before retry n is `backoff * 2**(n-1)`, at most `max_backoff`. So
    a call takes at most (max_retries + 1) * timeout plus max_retries *
    max_backoff seconds of waiting, whatever the server does."""

    def __init__(self, base_url: str, api_key: str | None, timeout: float, max_retries: int,
                 backoff: float, max_backoff: float, secrets: Sequence[str] = ()) -> None:
        self.root = api_root(base_url)
        self._key = None if api_key is None else Secret(api_key)
        if isinstance(secrets, str) or not isinstance(secrets, Sequence):
            raise TypeError(f"secrets must be a list of str, not {type(secrets).__name__}")
        # Masked like the key, longest first, so that a secret holding another is masked whole.
        self._secrets = sorted((Secret(value, "each secret", "[secret]", header=False) for value in secrets),
                               key=lambda secret: -len(secret.reveal()))
        self.timeout = _positive("timeout", timeout)
        if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
            raise ValueError(f"max_retries must be an int >= 0, not {max_retries!r}")
        self.max_retries = max_retries
        self.backoff = _non_negative("backoff", backoff)
        self.max_backoff = _non_negative("max_backoff", max_backoff)
        # Environment proxies apply to remote servers only: a local server is reached directly.
        proxies = urllib.request.ProxyHandler({} if _is_loopback(urllib.parse.urlsplit(self.root).hostname or "")
                                              else None)
        self._opener = urllib.request.build_opener(proxies, _NoRedirects, _WatchedHTTPHandler,
                                                   _WatchedHTTPSHandler)

    @property
    def has_key(self) -> bool:
        return self._key is not None

    def mask(self, text: str) -> str:
        return self.mask_counting(text)[0]

    def mask_counting(self, text: str) -> tuple[str, int]:
        """`text` without the key and the configured secrets, and how many occurrences were masked."""
        masked = 0
        for secret in ([self._key] if self._key is not None else []) + self._secrets:
            found = secret.occurrences(text)
            if found:
                text = secret.mask(text)
                masked += found
        return text, masked

    def post(self, path: str, payload: dict[str, Any]) -> Answer:
        """POST `payload` as JSON to root + `path`; the decoded JSON answer.

        Raises ModelServerError when every attempt failed, the server refused
        the request, or its answer is not JSON."""
        url = self.root + path
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if self._key is not None:
            headers["Authorization"] = "Bearer " + self._key.reveal()
        attempt = 0
        while True:
            attempt += 1
            failure, status, answer, retry_after = self._attempt(url, data, headers)
            if failure is None:
                return self._decode(url, answer, attempt)
            retryable = status is None or status in RETRY_STATUSES
            if not retryable or attempt > self.max_retries:
                tries = f" (after {attempt} attempts)" if attempt > 1 else ""
                raise ModelServerError(f"POST {url}: {failure}{tries}", status=status, answer=answer,
                                       attempts=attempt)
            wait = min(self.backoff * 2 ** (attempt - 1), self.max_backoff)
            if retry_after is not None:
                if retry_after > self.max_backoff:
                    raise ModelServerError(
                        f"POST {url}: {failure}; the server asks to retry after {retry_after:g} s, longer than "
                        f"max_backoff ({self.max_backoff:g} s)", status=status, answer=answer, attempts=attempt)
                wait = max(wait, retry_after)
            log.warning("POST %s: %s; retrying in %.2g s (attempt %d of %d)", url, failure, wait, attempt + 1,
                        self.max_retries + 1)
            time.sleep(wait)

    def _attempt(self, url: str, data: bytes, headers: dict[str, str]
                 ) -> tuple[str | None, int | None, str, float | None]:
        """One request: (failure text or None, HTTP status, answer text, Retry-After seconds)."""
        request = urllib.request.Request(url, data=data, headers=headers, method="POST")
        with _Watchdog(self.timeout) as watchdog:
            request.watchdog = watchdog  # type: ignore[attr-defined]
            outcome = self._exchange(request)
        if watchdog.expired:   # whatever came, it may be cut short
            return f"no answer within {self.timeout:g} s (timeout)", None, "", None
        return outcome

    def _exchange(self, request: urllib.request.Request) -> tuple[str | None, int | None, str, float | None]:
        try:
            with self._opener.open(request, timeout=self.timeout) as response:
                body = response.read(MAX_ANSWER_BYTES + 1)
                if len(body) > MAX_ANSWER_BYTES:
                    return f"the answer is longer than {MAX_ANSWER_BYTES} bytes", None, "", None
                return None, response.status, body.decode("utf-8", "replace"), None
        except urllib.error.HTTPError as error:
            with error:
                try:
                    text = error.read(MAX_ANSWER_BYTES).decode("utf-8", "replace")
                except OSError:
                    text = ""
            quoted = self.quote(_error_text(text))
            reason = f"HTTP {error.code}" + (f" {error.reason}" if error.reason else "")
            if 300 <= error.code < 400:
                where = error.headers.get("Location", "") if error.headers else ""
                return (f"answered {reason}, a redirect to {self.mask(where)!r}: use that address as base_url",
                        error.code, quoted, None)
            failure = f"answered {reason}" + (f": {quoted}" if quoted else "")
            return failure, error.code, quoted, _retry_after(error.headers.get("Retry-After") if error.headers
                                                             else None)
        except (TimeoutError, socket.timeout):
            return f"no answer within {self.timeout:g} s (timeout)", None, "", None
        except urllib.error.URLError as error:
            cause = error.reason
            if isinstance(cause, (TimeoutError, socket.timeout)):
                return f"no answer within {self.timeout:g} s (timeout)", None, "", None
            return f"cannot reach the server: {self.mask(str(cause))}", None, "", None
        except (ConnectionError, http.client.RemoteDisconnected) as error:   # reset or closed without an answer
            return f"the connection failed: {type(error).__name__}: {self.mask(str(error))}", None, "", None
        except http.client.HTTPException as error:   # a garbled status line, an answer cut short, ...
            return f"the answer is not valid HTTP: {type(error).__name__}: {self.mask(str(error))}", None, "", None
        except OSError as error:
            return f"the connection failed: {type(error).__name__}: {self.mask(str(error))}", None, "", None

    def _decode(self, url: str, text: str, attempts: int) -> Answer:
        try:
            return Answer(json_depth.loads(text), attempts)
        except json_depth.TooDeep as error:
            raise ModelServerError(f"POST {url}: the answer is not usable: {error}", status=200,
                                   answer=self.quote(text), attempts=attempts) from None
        except ValueError:
            quoted = self.quote(text)
            raise ModelServerError(f"POST {url}: the answer is not JSON: {quoted!r}", status=200, answer=quoted,
                                   attempts=attempts) from None

    def quote(self, text: str) -> str:
        """Server text fit for a message: one line, shortened, without the key."""
        text = " ".join(self.mask(text).split())
        return text if len(text) <= QUOTE_CHARS else text[:QUOTE_CHARS] + "..."


def _error_text(text: str) -> str:
    """The message inside a JSON error answer ({"error": {"message": ...}} and the like), else the text."""
    try:
        body = json_depth.loads(text)
    except ValueError:
        return text
    if isinstance(body, dict):
        error = body.get("error", body.get("detail", body.get("message")))
        if isinstance(error, dict) and isinstance(error.get("message"), str):
            return str(error["message"])
        if isinstance(error, str):
            return error
    return text


def _retry_after(value: str | None) -> float | None:
    """Retry-After in seconds (a number or an HTTP date), or None."""
    if not value:
        return None
    try:
        return max(0.0, float(value))
    except ValueError:
        pass
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return None
    return max(0.0, when.timestamp() - time.time())


def _positive(name: str, value: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
        raise ValueError(f"{name} must be a number of seconds > 0, not {value!r}")
    return float(value)


def _non_negative(name: str, value: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < math.inf:
        raise ValueError(f"{name} must be a number of seconds >= 0, not {value!r}")
    return float(value)
