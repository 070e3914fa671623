"""The store the page's browser test opens, and the run of the browser over
its page: shared by tests/python/test_inspect_page.py and by
scripts/inspect_page_screenshot.py, which makes the README's screenshot the
same way.

The store: the example's thirteen conversations with Maya (her move to Porto
supersedes Lisbon), scoped user=maya, and one short conversation with Ben,
scoped user=ben, whose knowledge holds markup that must stay text.
"""
from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys

import kovra

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = pathlib.Path(__file__).with_name("inspect_page_browser.mjs")
BROWSER_CLIENT = pathlib.Path(os.environ.get("KOVRA_PAGE_BROWSER")
                              or pathlib.Path(kovra.__file__).parent.parent / "page-browser")
CHROMIUM = os.environ.get("KOVRA_CHROMIUM", "/usr/bin/chromium")
MARKUP = "</script><script>window.kovraInjected = true</script><img src=https://example.invalid/x.png>"


def make_store(path: pathlib.Path) -> None:
    """Replays the example conversations into a new store at `path`, then adds Ben's."""
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import agent_session
        from reference_provider import ReferenceProvider
    finally:
        sys.path.pop(0)
    store = kovra.Kovra(str(path))
    memory = agent_session.AgentMemory(store, ReferenceProvider(user_name="Maya"))
    agent_session.replay(memory, agent_session.load_sessions(agent_session.DATA), verbose=False)
    first = store.store_episode(kovra.PyNewEpisode("I only drink green tea, and I keep bees.", "user", "ben-1",
                                                   1727000000, metadata={"user": "ben"}))
    second = store.store_episode(kovra.PyNewEpisode(f"My notes file starts with {MARKUP}", "user", "ben-1",
                                                    1727000060, metadata={"user": "ben"}))
    store.add_knowledge("Ben keeps bees", source_episodes=[first], confidence=0.95)
    store.add_knowledge(f"Ben's notes start with {MARKUP}", source_episodes=[second], confidence=0.7)
    store.close()


def write_page(store_path: pathlib.Path, page: pathlib.Path, env: dict[str, str] | None = None) -> None:
    """Runs `kovra-inspect STORE --html PAGE` as a user would, in a child process."""
    run = subprocess.run([sys.executable, "-m", "kovra_tools.inspect", str(store_path), "--html", str(page)],
                         capture_output=True, text=True, timeout=120, env=env)
    if run.returncode != 0:
        raise RuntimeError(f"kovra-inspect --html failed: {run.stderr}")


def missing_browser() -> str | None:
    """Why the browser run cannot happen here (None when it can)."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not pathlib.Path(CHROMIUM).exists():
        return f"chromium is not installed at {CHROMIUM}"
    if not (BROWSER_CLIENT / "node_modules" / "puppeteer-core").is_dir():
        return f"puppeteer-core is not installed in {BROWSER_CLIENT}"
    return None


def browse(page: pathlib.Path, screenshot: pathlib.Path | None, *, category: str, search: str,
           scope: str) -> dict:
    """Opens `page` in Chromium, clicks `category`, types `search` into the
    search box, picks `scope`; returns what the page showed (see the script)."""
    script = BROWSER_CLIENT / SCRIPT.name   # ESM finds puppeteer-core from the script's own folder
    shutil.copyfile(SCRIPT, script)
    config = {"page": str(page.resolve()), "screenshot": str(screenshot) if screenshot else None,
              "chromium": CHROMIUM, "category": category, "search": search, "scope": scope}
    env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["PUPPETEER_SKIP_DOWNLOAD"] = "1"
    done = subprocess.run(["node", str(script), json.dumps(config)], capture_output=True, text=True, timeout=180,
                          env=env)
    if done.returncode != 0:
        raise RuntimeError(f"the browser run failed: {done.stderr}")
    return json.loads(done.stdout)
