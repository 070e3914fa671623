"""Writing a file that holds plaintext memories, so that none of it is left
behind: the rules `Kovra.export` follows for a path, for the files the
command line writes itself (the page, an export with a progress bar).

The file is created readable by its owner only (mode 0600) and has no name
until it is complete (an O_TMPFILE in the target's folder; where the file
system lacks it, `<target>.part`, removed on failure), then takes the
target's name by a rename, so a process killed part-way leaves nothing and an
older file stays whole until then. A target that exists and is not a regular
file is refused (a symbolic link, a directory, a device), except that a
caller may let a FIFO or a character device (a pipe, a terminal, /dev/null)
be written to in place.
"""
from __future__ import annotations

import contextlib
import os
import stat
from typing import BinaryIO, Iterator


class RefusedTarget(OSError):
    """The target exists and is not a file the command may replace."""


def _refusal(path: str, mode: int, what_for: str) -> RefusedTarget:
    what = ("a symbolic link (name the file it points to instead)" if stat.S_ISLNK(mode)
            else "a directory" if stat.S_ISDIR(mode) else "not a regular file")
    return RefusedTarget(f"cannot write {what_for} to {path}: it is {what}; only a regular file is replaced")


def _open_part(folder: str, partial: str) -> tuple[int, bool]:
    """A descriptor of the file being written (mode 0600) and whether it is still unnamed."""
    try:
        return os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600), True
    except (AttributeError, OSError):
        pass
    # A part file left by a killed run is stale; O_EXCL and O_NOFOLLOW refuse
    # one put there by someone else.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(partial)
    return os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600), False


def _name(fd: int, partial: str) -> None:
    """Gives the unnamed file open as `fd` the name `partial`."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(partial)
    # linkat(AT_SYMLINK_FOLLOW) through /proc names the file itself; os.link
    # calls linkat only when given a directory descriptor.
    proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.link(str(fd), partial, src_dir_fd=proc, follow_symlinks=True)
    finally:
        os.close(proc)


@contextlib.contextmanager
def private_output(target: str | os.PathLike[str], *, what_for: str = "the file",
                   streams: bool = False) -> Iterator[BinaryIO]:
    """Yields a binary file whose content becomes `target` only if the block
    ends without an exception (flushed to the disk, then renamed into place);
    otherwise nothing is left. With `streams`, a FIFO or character device
    target is written to directly. Raises RefusedTarget (an OSError) for a
    target that exists and is not a regular file, OSError when writing fails."""
    path = os.fspath(target)
    try:
        link = os.lstat(path)
    except FileNotFoundError:
        link = None
    if link is not None and not stat.S_ISREG(link.st_mode):
        followed = os.stat(path) if stat.S_ISLNK(link.st_mode) and os.path.exists(path) else link
        if streams and (stat.S_ISFIFO(followed.st_mode) or stat.S_ISCHR(followed.st_mode)):
            with open(path, "wb") as direct:
                yield direct
            return
        raise _refusal(path, link.st_mode, what_for)

    partial = path + ".part"
    try:
        fd, unnamed = _open_part(os.path.dirname(path) or ".", partial)
    except OSError as error:
        raise OSError(error.errno, f"cannot write {what_for} to {path}: {error.strerror}") from None
    named = not unnamed
    try:
        with os.fdopen(os.dup(fd), "wb") as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        if unnamed:
            _name(fd, partial)
            named = True
        os.rename(partial, path)
        named = False
    finally:
        os.close(fd)
        if named:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(partial)
