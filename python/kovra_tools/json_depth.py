"""Reading JSON from a model server without letting its nesting reach the stack.

`json.loads` recurses once per level of arrays and objects: a reply nested a
hundred thousand deep ends in a RecursionError far from the code that asked.
The nesting is measured first, in one pass outside strings, and a deeper
text is refused as the ValueError that any other text that is not JSON gives.
"""
from __future__ import annotations

import json
import re
from typing import Any

# Deepest nesting read. The answers these tools ask for nest four deep.
MAX_DEPTH = 64
# Strings (skipped whole, escapes included) and the brackets between them.
_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|[\[\]{}]', re.S)


class TooDeep(ValueError):
    """The text nests arrays and objects deeper than MAX_DEPTH."""


def nested_deeper_than(text: str, limit: int) -> bool:
    """Whether `text` nests arrays and objects more than `limit` deep, strings aside."""
    depth = 0
    for token in _TOKENS.finditer(text):
        bracket = token.group()
        if bracket in ("[", "{"):
            depth += 1
            if depth > limit:
                return True
        elif bracket in ("]", "}"):
            depth = max(0, depth - 1)
    return False


def loads(text: str) -> Any:
    """json.loads, refusing (TooDeep) a text nested deeper than MAX_DEPTH."""
    if nested_deeper_than(text, MAX_DEPTH):
        raise TooDeep(f"JSON nested deeper than {MAX_DEPTH} levels")
    return json.loads(text)
