"""An agent session on a file store."""
import os
import tempfile

import kovra


def main() -> None:
    path = os.path.join(tempfile.mkdtemp(prefix="kovra-example-"), "memory.db")
    store = kovra.Kovra(path)
    print(f"opened {path}: {store!r}")


if __name__ == "__main__":
    main()
