"""A progress bar for the command line: drawn on a terminal once work has run
for two seconds, never when the output is not a terminal (a pipe, a file, a
test), so that what scripts read stays clean."""
from __future__ import annotations

import sys
import time
from typing import Callable, TextIO

SHOW_AFTER = 2.0       # seconds of work before a bar appears
REDRAW_EVERY = 0.1     # seconds between two drawings
WIDTH = 30


class Progress:
    """Counts work done out of `total` (an estimate may be exceeded: the bar
    then stays at 99% until `close`). Use as a context manager."""

    def __init__(self, label: str, total: int, *, stream: TextIO | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = sys.stderr if stream is None else stream
        self.enabled = _is_terminal(self.stream)
        self.label, self.total, self.done = label, max(1, total), 0
        self.clock = clock
        self.started = clock() if self.enabled else 0.0
        self.drawn_at: float | None = None

    def advance(self, amount: int = 1) -> None:
        """Adds `amount` to the work done; draws the bar when it is due."""
        self.done += amount
        if not self.enabled:
            return
        now = self.clock()
        if now - self.started < SHOW_AFTER:
            return
        if self.drawn_at is None or now - self.drawn_at >= REDRAW_EVERY:
            self.drawn_at = now
            self._draw(min(self.done / self.total, 0.99))

    def close(self) -> None:
        """Clears the bar, if one was drawn, leaving the terminal's line empty."""
        if self.drawn_at is not None:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn_at = None

    def _draw(self, share: float) -> None:
        filled = int(share * WIDTH)
        self.stream.write(f"\r{self.label} [{'#' * filled}{'.' * (WIDTH - filled)}] {share * 100:3.0f}%")
        self.stream.flush()

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _is_terminal(stream: TextIO) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):   # no isatty, or a closed stream
        return False
