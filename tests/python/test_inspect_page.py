"""`kovra-inspect STORE --html OUT.html`: the page in a real browser
(Debian's Chromium through puppeteer-core), how its file is written, and how
a large store is cut down to a page that stays small.

`scripts/dev.sh` installs puppeteer-core into the build tree (KOVRA_PAGE_BROWSER
names the folder; by default `page-browser` beside the built module's folder).
"""
import contextlib
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys

import pytest

import kovra

import inspect_page_store
from kovra_tools import inspect_html, private_file
from kovra_tools.inspect_snapshot import NodeRow, SessionRow, Snapshot

CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(kovra.__file__).parent),
                                                         os.environ.get("PYTHONPATH", "")]))
KEY = "open sesame"


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """The example's store and Ben's, its page, and a second, encrypted copy."""
    folder = tmp_path_factory.mktemp("page")
    store = folder / "memory.db"
    inspect_page_store.make_store(store)
    page = folder / "memory.html"
    inspect_page_store.write_page(store, page, env=CHILD_ENV)
    return folder, store, page


@pytest.fixture(scope="module")
def seen(made):
    """One Chromium run over the page: what it showed, and its screenshot."""
    why = inspect_page_store.missing_browser()
    if why is not None:
        if "KOVRA_PAGE_BROWSER" in os.environ:
            pytest.fail(f"{why}: run scripts/dev.sh build")
        pytest.skip(why)
    folder, _, page = made
    shot = folder / "page.png"
    result = inspect_page_store.browse(page, shot, category="Home and neighbourhood", search="porto",
                                       scope="user=ben")
    return result, shot


def test_the_page_loads_alone_and_quietly(seen, made):
    result, shot = seen
    assert result["requests"] == []                  # nothing but the file itself was asked for
    assert result["console_errors"] == [] and result["page_errors"] == []
    assert result["injected"] is False               # a memory's markup stays text
    assert result["overview"]["episodes"] == "296" and result["overview"]["sessions"] == "14"
    assert shot.stat().st_size > 20_000 and shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_timeline_draws_each_replacement(seen):
    result, _ = seen
    arrows = {(a["old"], a["new"]) for a in result["arrows"]}
    assert len(arrows) == 3 and all("replaced by" in a["title"] for a in result["arrows"])
    assert "2024-09-09 Maya lives in Lisbon replaced by Maya lives in Porto" in result["changes"]
    assert result["dots"] == len(result["all"])       # every node of the list is on the timeline


def test_categories_search_and_scopes_act_on_the_page(seen):
    result, _ = seen
    assert result["members_before"] == 0
    assert {"Maya lives in Porto", "Maya's flat is in Ribeira"} <= set(result["members"])
    assert "Maya lives in Lisbon" not in result["members"]         # replaced: no longer a member
    assert result["searched"] and all("porto" in text.lower() for text in result["searched"])
    assert len(result["searched"]) < len(result["all"])
    assert "Maya lives in Porto" in result["searched"]
    assert set(result["scoped"]) == {"Ben keeps bees", f"Ben's notes start with {inspect_page_store.MARKUP}"}
    assert result["dimmed"] == len(result["all"]) - 2 and result["sessions_dimmed"] == 13   # Maya's thirteen
    assert 0 < result["graph"] <= inspect_html.MAX_GRAPH_NODES


def test_the_page_is_one_private_file_that_names_nothing_outside(made):
    folder, _, page = made
    assert stat.S_IMODE(page.stat().st_mode) == 0o600
    text = page.read_text(encoding="utf-8")
    assert "Content-Security-Policy" in text and "default-src 'none'" in text
    head, data, script = re.match(r"(.*)<script type=\"application/json\" id=\"kovra-data\">(.*?)</script>(.*)",
                                  text, re.S).groups()
    assert "<" not in data                           # no memory can close the data element
    for part in (head, script):
        # (The SVG namespace and references to the page's own markers name nothing to load.)
        part = part.replace('"http://www.w3.org/2000/svg"', "").replace("url(#", "")
        assert not re.search(r"\b(src|href)\s*=|@import|url\(|https?://", part)
    assert sorted(p.name for p in folder.iterdir() if p.name.startswith("memory.html")) == ["memory.html"]


def inspect(path, *args, stdin="", passphrase=None):
    code = "import sys; from kovra_tools.inspect import main; sys.exit(main(sys.argv[1:]))"
    if passphrase is not None:
        code = f"import getpass; getpass.getpass = lambda prompt='': {passphrase!r}; " + code
    return subprocess.run([sys.executable, "-c", code, str(path), *args], env=CHILD_ENV, capture_output=True,
                          text=True, timeout=120, input=stdin)


@pytest.fixture(scope="module")
def secret(tmp_path_factory):
    path = tmp_path_factory.mktemp("secret") / "secret.db"
    store = kovra.Kovra.open_encrypted(str(path), KEY)
    store.store_episode(kovra.PyNewEpisode("The safe's code is 4711", "user", "s1", 1700000000))
    store.close()
    return path


@pytest.mark.parametrize("args, answer, written", [
    ((), "", False),            # no answer (stdin closed): nothing written
    ((), "n\n", False),
    ((), "y\n", True),
    (("--yes",), "", True),
], ids=["no-answer", "no", "yes", "--yes"])
def test_an_encrypted_store_asks_before_a_plain_page(secret, tmp_path, args, answer, written):
    page = tmp_path / "secret.html"
    run = inspect(secret, "--key", "--html", str(page), *args, stdin=answer, passphrase=KEY)
    warnings = [line for line in run.stderr.splitlines() if "not encrypted" in line]
    assert len(warnings) == 1 and "plain text" in warnings[0]
    assert (run.returncode == 0) == written and page.exists() == written, run.stderr
    if written:
        assert '"encrypted":true' in page.read_text()     # the page says so too, in its header
        assert stat.S_IMODE(page.stat().st_mode) == 0o600
    assert list(tmp_path.iterdir()) == ([page] if written else [])


def test_a_page_in_a_missing_folder_is_a_clear_error(made, tmp_path):
    _, store, _ = made
    run = inspect(store, "--html", str(tmp_path / "no" / "page.html"))
    assert run.returncode == 1 and "cannot write the page to" in run.stderr and "No such file" in run.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kind", ["symlink", "directory", "fifo"])
def test_a_special_target_is_refused(made, tmp_path, kind):
    _, store, _ = made
    target = tmp_path / "page.html"
    elsewhere = tmp_path / "elsewhere.html"
    elsewhere.write_text("kept")
    {"symlink": lambda: target.symlink_to(elsewhere), "directory": target.mkdir,
     "fifo": lambda: os.mkfifo(target)}[kind]()
    run = inspect(store, "--html", str(target))
    assert run.returncode == 1 and f"cannot write the page to {target}" in run.stderr
    assert elsewhere.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere.html", "page.html"]


# Writes half a page, says so, then waits to be killed.
KILLED_CHILD = r"""
import contextlib, sys, time
import kovra_tools.inspect_html as page
real = page.private_output

@contextlib.contextmanager
def slow(target, **options):
    with real(target, **options) as out:
        out.write(b"<html>half a page of plaintext memories")
        out.flush()
        print("writing", flush=True)
        time.sleep(60)
        yield out

page.private_output = slow
from kovra_tools.inspect import main
sys.exit(main(sys.argv[1:]))
"""


def test_a_killed_write_leaves_the_old_page_and_nothing_else(made, tmp_path):
    _, store, _ = made
    page = tmp_path / "page.html"
    page.write_text("the previous page")
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(store), "--html", str(page)],
                             env=CHILD_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n"
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.communicate()
    assert [p.name for p in tmp_path.iterdir()] == ["page.html"] and page.read_text() == "the previous page"


@pytest.mark.parametrize("unnamed", [True, False], ids=["O_TMPFILE", "part-file"])
def test_private_output_replaces_whole_or_not_at_all(tmp_path, monkeypatch, unnamed):
    if not unnamed:
        monkeypatch.delattr(os, "O_TMPFILE")
    target = tmp_path / "out.txt"
    target.write_text("old")
    with pytest.raises(KeyError), private_file.private_output(target) as out:
        out.write(b"half")
        raise KeyError("stopped")
    assert target.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["out.txt"]
    with private_file.private_output(target) as out:
        out.write(b"new")
    assert target.read_text() == "new" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert [p.name for p in tmp_path.iterdir()] == ["out.txt"]


def test_private_output_writes_a_stream_in_place_only_when_allowed(tmp_path):
    with private_file.private_output(os.devnull, streams=True) as out:
        out.write(b"gone")
    with pytest.raises(private_file.RefusedTarget), private_file.private_output(os.devnull):
        pass


def big_snapshot(sessions, nodes, replaced):
    """A snapshot filled by hand: `sessions` of 5 turns a day apart, `nodes`
    semantic nodes of which the first `replaced` were replaced by the next."""
    snapshot = Snapshot()
    for n in range(sessions):
        snapshot.sessions[f"s{n}"] = SessionRow(f"s{n}", turns=5, first=1_700_000_000 + 86400 * n,
                                                last=1_700_000_000 + 86400 * n + 600)
    for n in range(1, nodes + 1):
        snapshot.nodes[n] = NodeRow(n, f"node {n}", "fact", (n % 100) / 100, [], 1_700_000_000 + n, 1, None,
                                    n + 1 if n <= replaced else None)
    return snapshot


def test_a_large_store_is_binned_and_sampled():
    snapshot = big_snapshot(sessions=5000, nodes=20000, replaced=900)
    sessions = inspect_html.session_data(snapshot)
    assert sessions["aggregated"] and len(sessions["items"]) <= inspect_html.SESSION_BINS
    assert sum(b["turns"] for b in sessions["items"]) == 5 * 5000
    assert sum(b["sessions"] for b in sessions["items"]) == 5000 == sessions["total"]
    knowledge, changes = inspect_html.knowledge_data(snapshot)
    carried = {item["id"] for item in knowledge["items"]}
    assert len(carried) == inspect_html.MAX_KNOWLEDGE and knowledge["total"] == 20000 - 900
    assert len(changes) == inspect_html.MAX_CHANGES
    assert all(c["old"] in carried and c["new"] in carried for c in changes)   # every arrow has both ends
    rest = [item for item in knowledge["items"] if item["by"] is None and item["id"] > 901]
    assert min(item["conf"] for item in rest) >= 0.9                            # then the most confident


def test_a_small_store_keeps_every_session_and_node():
    snapshot = big_snapshot(sessions=30, nodes=40, replaced=3)
    assert [s["id"] for s in inspect_html.session_data(snapshot)["items"]] == [f"s{n}" for n in range(30)]
    knowledge, changes = inspect_html.knowledge_data(snapshot)
    assert len(knowledge["items"]) == 40 and [(c["old"], c["new"]) for c in changes] == [(3, 4), (2, 3), (1, 2)]
