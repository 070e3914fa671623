"""Where a fleet worker finds the passphrase of an encrypted store.

The passphrase never travels with the work: a task carries only the store's
path and, at most, the name of a command. The worker asks, in this order,

- the key command (`--key-command CMD`): `CMD PATH` is run on the worker,
  and the first line it prints is the store's passphrase;
- the file named by the environment variable KOVRA_KEY_FILE, whose first
  line is the passphrase of every encrypted store the worker opens.

Errors say which source failed and how, never what it printed.
"""
from __future__ import annotations

import os
import shlex
import subprocess

KEY_FILE_VARIABLE = "KOVRA_KEY_FILE"
KEY_COMMAND_TIMEOUT = 60.0   # seconds; a secret manager that answers slower than this is reported, not waited for


class KeySourceError(Exception):
    """The worker could not obtain a store's passphrase; the message names the source, never the key."""


def find_key(path: str, key_command: str | None) -> str:
    """The passphrase for the encrypted store at `path`, from the key command or the key file.

    Raises KeySourceError when neither is configured on this worker or the one
    configured fails."""
    if key_command:
        return _from_command(key_command, path)
    key_file = os.environ.get(KEY_FILE_VARIABLE)
    if key_file:
        return _from_file(key_file)
    raise KeySourceError(f"the file is not plain SQLite (an encrypted store?) and this worker has no key source: "
                         f"pass --key-command or set {KEY_FILE_VARIABLE} on the workers")


def _text(data: bytes, source: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise KeySourceError(f"{source} is not UTF-8 text") from None


def _first_line(text: str) -> str:
    lines = text.splitlines()
    return lines[0] if lines else ""


def _from_command(key_command: str, path: str) -> str:
    try:
        words = shlex.split(key_command)
    except ValueError as error:
        raise KeySourceError(f"the key command cannot be parsed: {error}") from None
    if not words:
        raise KeySourceError("the key command is empty")
    try:
        done = subprocess.run(words + [path], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=KEY_COMMAND_TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        raise KeySourceError(f"the key command gave no answer within {KEY_COMMAND_TIMEOUT:g} s") from None
    except OSError as error:
        raise KeySourceError(f"the key command cannot be run: {error.strerror}") from None
    if done.returncode != 0:
        raise KeySourceError(f"the key command exited with status {done.returncode}")
    key = _first_line(_text(done.stdout, "the key command's output"))
    if not key:
        raise KeySourceError("the key command printed no key")
    return key


def _from_file(key_file: str) -> str:
    try:
        with open(key_file, "rb") as f:
            key = _first_line(_text(f.read(), f"the key file named by {KEY_FILE_VARIABLE}"))
    except OSError as error:
        raise KeySourceError(f"{KEY_FILE_VARIABLE} names a file that cannot be read: {error.strerror}") from None
    if not key:
        raise KeySourceError(f"the key file named by {KEY_FILE_VARIABLE} is empty")
    return key
