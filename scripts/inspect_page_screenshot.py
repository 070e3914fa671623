"""Makes docs/inspect-page.png, the README's picture of `kovra-inspect --html`,
along the page test's own path: the same store (the example's conversations
and Ben's), the same page, the same Chromium run and its screenshot.

    PYTHONPATH=build/python KOVRA_PAGE_BROWSER=build/page-browser \
        /usr/bin/python3 scripts/inspect_page_screenshot.py [OUT.png]
"""
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import inspect_page_store  # noqa: E402


def main() -> int:
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs" / "inspect-page.png"
    why = inspect_page_store.missing_browser()
    if why is not None:
        sys.exit(f"cannot take the screenshot: {why} (scripts/dev.sh build installs it)")
    with tempfile.TemporaryDirectory(prefix="kovra-page-") as folder:
        store, page = pathlib.Path(folder) / "memory.db", pathlib.Path(folder) / "memory.html"
        inspect_page_store.make_store(store)
        inspect_page_store.write_page(store, page)
        seen = inspect_page_store.browse(page, out.resolve(), category="Home and neighbourhood", search="",
                                         scope="")
    if seen["requests"] or seen["console_errors"] or seen["page_errors"]:
        sys.exit(f"the page misbehaved: {seen['requests'] + seen['console_errors'] + seen['page_errors']}")
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
