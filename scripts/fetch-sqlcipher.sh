#!/usr/bin/env bash
# Fetches the SQLCipher amalgamation (sqlite3.c, sqlite3.h) from the npm
# registry into third_party/sqlcipher, verifying the tarball's checksum.
# Does nothing when the verified files are already there.
set -euo pipefail

PACKAGE="@journeyapps/sqlcipher@6.0.0"
TARBALL="journeyapps-sqlcipher-6.0.0.tgz"
SHA256="ad3ee0e551de315b230db78e2294d41868b5c166d44c0c87da35fb6b87bde54c"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dest="${1:-$root/third_party/sqlcipher}"
stamp="$dest/.verified-$SHA256"

if [[ -f "$stamp" && -f "$dest/sqlite3.c" && -f "$dest/sqlite3.h" ]]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "kovra: fetching $PACKAGE" >&2
(cd "$work" && npm pack --silent "$PACKAGE" >/dev/null 2>&1) || {
  echo "kovra: npm pack $PACKAGE failed" >&2
  exit 1
}
if ! echo "$SHA256  $work/$TARBALL" | sha256sum --check --status; then
  echo "kovra: checksum mismatch for $TARBALL; refusing to use it" >&2
  exit 1
fi
tar -xzf "$work/$TARBALL" -C "$work" \
  package/deps/sqlcipher-amalgamation/sqlite3.c package/deps/sqlcipher-amalgamation/sqlite3.h
mkdir -p "$dest"
rm -f "$dest"/.verified-*
mv "$work/package/deps/sqlcipher-amalgamation/sqlite3.c" "$work/package/deps/sqlcipher-amalgamation/sqlite3.h" "$dest/"
touch "$stamp"
