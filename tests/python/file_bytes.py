"""The bytes a store leaves on disk: its database, -wal and -shm files (and
the saved copy of its vectors, -vectors, when there is one), and
for an encrypted store the same pages decrypted, so that a test can tell
whether deleted words remain anywhere. Read only after the store is closed
(or from a process that does not have it open)."""

import hashlib
import pathlib
import struct

PAGE = 4096          # the store's page size
RESERVE = 80         # per page: a 16-byte IV and a 64-byte HMAC
SALT = 16            # the first bytes of an encrypted file
KDF_ITERATIONS = 256000
WAL_HEADER, FRAME_HEADER = 32, 24


def store_files(path):
    """The database, -wal, -shm and -vectors files that exist, by suffix."""
    path = pathlib.Path(path)
    files = {"db": path, "wal": path.with_name(path.name + "-wal"), "shm": path.with_name(path.name + "-shm"),
             "vectors": path.with_name(path.name + "-vectors")}
    return {name: f for name, f in files.items() if f.exists()}


def raw_bytes(path):
    """The raw contents of each file of the store."""
    return {name: f.read_bytes() for name, f in store_files(path).items()}


def _decrypt_page(cipher_key, page, number):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    start = SALT if number == 1 else 0
    iv = page[PAGE - RESERVE:PAGE - RESERVE + 16]
    decryptor = Cipher(algorithms.AES(cipher_key), modes.CBC(iv)).decryptor()
    return decryptor.update(page[start:PAGE - RESERVE]) + decryptor.finalize()


def decrypted_bytes(path, key):
    """Every page of an encrypted store's database and -wal, decrypted with the passphrase."""
    files = raw_bytes(path)
    db = files["db"]
    cipher_key = hashlib.pbkdf2_hmac("sha512", key.encode(), db[:SALT], KDF_ITERATIONS, 32)
    plain = {"db": b"".join(_decrypt_page(cipher_key, db[i:i + PAGE], i // PAGE + 1)
                            for i in range(0, len(db) - PAGE + 1, PAGE))}
    wal = files.get("wal", b"")
    frames = []
    for offset in range(WAL_HEADER, len(wal) - FRAME_HEADER - PAGE + 1, FRAME_HEADER + PAGE):
        (number,) = struct.unpack(">I", wal[offset:offset + 4])
        frames.append(_decrypt_page(cipher_key, wal[offset + FRAME_HEADER:offset + FRAME_HEADER + PAGE], number))
    plain["wal"] = b"".join(frames)
    plain["shm"] = files.get("shm", b"")   # the WAL index holds page numbers and checksums only
    if "vectors" in files:                  # never written for an encrypted store; plain if it were
        plain["vectors"] = files["vectors"]
    return plain


def holding(files, words):
    """{file: [words found]} for every file holding one of `words`, in any letter case."""
    found = {}
    for name, data in files.items():
        lowered = data.lower()
        hits = [word for word in words if word.lower().encode() in lowered]
        if hits:
            found[name] = hits
    return found
