"""Checks a tool call's arguments against the tool's input schema.

Only the part of JSON Schema that the tools' schemas use: `type` (one name or
a list), `enum`, `minimum`, `maximum`, `minLength`, `maxItems`, `items`,
`properties`, `required` and `additionalProperties` (false, or a schema). A
whole number sent as a float (3.0) counts as an integer and is given back as
an int, so the tools see the types their schemas promise.
"""
from __future__ import annotations

from typing import Any

_JSON_TYPES: dict[str, tuple[type, ...]] = {
    "string": (str,), "integer": (int,), "number": (int, float), "boolean": (bool,),
    "object": (dict,), "array": (list,), "null": (type(None),),
}


class ArgumentError(ValueError):
    """An argument a tool cannot take; the message names it."""


def checked(schema: dict[str, Any], value: Any, where: str = "arguments") -> Any:
    """`value` as the schema describes it (integral floats made ints); raises ArgumentError."""
    types = schema.get("type")
    if types is not None:
        value = _of_type(value, [types] if isinstance(types, str) else types, where)
    if "enum" in schema and value not in schema["enum"]:
        raise ArgumentError(f"{where} must be one of {', '.join(map(repr, schema['enum']))}, not {value!r}")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            raise ArgumentError(f"{where} must be at least {schema['minimum']}, not {value!r}")
        if "maximum" in schema and value > schema["maximum"]:
            raise ArgumentError(f"{where} must be at most {schema['maximum']}, not {value!r}")
    if isinstance(value, str) and len(value) < schema.get("minLength", 0):
        raise ArgumentError(f"{where} must not be empty")
    if isinstance(value, list):
        if len(value) > schema.get("maxItems", len(value)):
            raise ArgumentError(f"{where} holds more than {schema['maxItems']} items")
        items = schema.get("items", {})
        value = [checked(items, item, f"{where}[{i}]") for i, item in enumerate(value)]
    if isinstance(value, dict):
        value = _object(schema, value, where)
    return value


def _of_type(value: Any, types: list[str], where: str) -> Any:
    for name in types:
        if name == "integer" and isinstance(value, float) and value.is_integer():
            return int(value)
        # bool is an int in Python, but not a number in JSON.
        if isinstance(value, _JSON_TYPES[name]) and (name == "boolean" or not isinstance(value, bool)):
            return value
    wanted = " or ".join("an integer" if t == "integer" else f"a {t}" if t != "null" else "null" for t in types)
    return _fail(f"{where} must be {wanted}, not {_json_name(value)}")


def _object(schema: dict[str, Any], value: dict[str, Any], where: str) -> dict[str, Any]:
    properties: dict[str, Any] = schema.get("properties", {})
    extra = schema.get("additionalProperties", True)
    prefix = "" if where == "arguments" else f"{where}."
    for name in schema.get("required", []):
        if name not in value:
            raise ArgumentError(f"{prefix}{name} is required")
    out: dict[str, Any] = {}
    for name, item in value.items():
        if name in properties:
            out[name] = checked(properties[name], item, f"{prefix}{name}")
        elif extra is False:
            known = ", ".join(properties) or "none"
            raise ArgumentError(f"unknown argument {prefix}{name} (known: {known})")
        else:
            out[name] = checked(extra, item, f"{prefix}{name}") if isinstance(extra, dict) else item
    return out


def _json_name(value: Any) -> str:
    for name, kinds in _JSON_TYPES.items():
        if isinstance(value, kinds) and not (name in ("integer", "number") and isinstance(value, bool)):
            return "an integer" if name == "integer" else "null" if name == "null" else f"a {name}"
    return type(value).__name__


def _fail(message: str) -> Any:
    raise ArgumentError(message)
