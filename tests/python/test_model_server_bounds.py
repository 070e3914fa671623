"""Both model-server clients against servers that pace their answers to defeat a
per-read timeout, and keys an HTTP header cannot carry."""
import socket
import threading
import time

import pytest

from kovra_tools.providers import ModelServerError, OpenAICompatibleEmbedder, OpenAICompatibleProvider

TIMEOUT, RETRIES, MAX_BACKOFF = 0.6, 1, 0.05
BOUND = (RETRIES + 1) * TIMEOUT + RETRIES * MAX_BACKOFF
PACE = 0.2   # below the timeout: a per-read timeout never trips


class TricklingServer:
    """Answers every connection with `chunks`, one every PACE seconds, without end."""

    def __init__(self, chunks):
        self.chunks = chunks
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/v1"
        self.closing = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.recv(65536)
            for chunk in self.chunks():
                if self.closing.wait(PACE):
                    return
                try:
                    conn.sendall(chunk)
                except OSError:
                    return

    def close(self):
        self.closing.set()
        self.listener.close()


def body_bytes():
    yield b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
    while True:
        yield b" "


def header_lines():
    yield b"HTTP/1.1 200 OK\r\n"
    n = 0
    while True:
        n += 1
        yield b"X-Pad-%d: x\r\n" % n


CLIENTS = {
    "embedder": lambda url: OpenAICompatibleEmbedder(url, "m", timeout=TIMEOUT, max_retries=RETRIES,
                                                     backoff=0.01, max_backoff=MAX_BACKOFF)(["x"]),
    "provider": lambda url: OpenAICompatibleProvider(url, "m", timeout=TIMEOUT, max_retries=RETRIES, backoff=0.01,
                                                     max_backoff=MAX_BACKOFF).detect_contradiction(
        type("N", (), {"content": "a", "node_type": "fact"})(), type("N", (), {"content": "b", "node_type": "fact"})()),
}


@pytest.mark.parametrize("pacing", [body_bytes, header_lines], ids=["a byte at a time", "a header line at a time"])
@pytest.mark.parametrize("client", CLIENTS.values(), ids=CLIENTS.keys())
def test_a_paced_answer_cannot_stretch_the_call_past_its_bound(client, pacing):
    server = TricklingServer(pacing)
    try:
        started = time.monotonic()
        with pytest.raises(ModelServerError, match="timeout"):
            client(server.url)
        elapsed = time.monotonic() - started
    finally:
        server.close()
    # The allowance is for a loaded machine waking the watchdog late; without the bound
    # the call runs 20 s (a hundred header lines) or never ends (the body).
    assert elapsed < BOUND + 5.0, elapsed


@pytest.mark.parametrize("make", [OpenAICompatibleEmbedder, OpenAICompatibleProvider])
@pytest.mark.parametrize("key", ["sk-clé-€-42", "sk-\u4e2d\u6587"])
def test_a_key_a_header_cannot_carry_is_refused_when_the_client_is_made(make, key):
    with pytest.raises(ValueError, match="Latin-1") as raised:
        make("http://127.0.0.1:9/v1", "m", api_key=key)
    assert key not in str(raised.value) + repr(raised.value) and raised.value.__context__ is None
