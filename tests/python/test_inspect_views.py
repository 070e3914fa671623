"""`kovra-inspect STORE VIEW`: every view on the example's store, plain and
encrypted, as text (80 columns) and as JSON, run as the command a user runs."""

import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kovra

import inspect_page_store

CHILD_PATH = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), os.environ.get("PYTHONPATH", "")])
KEY = "correct horse battery staple"
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The example's conversations and Ben's, in a plain store and in an encrypted one."""
    folder = tmp_path_factory.mktemp("views")
    plain = folder / "memory.db"
    inspect_page_store.make_store(plain)
    encrypted = folder / "secret.db"
    lines = []
    source = kovra.Kovra(str(plain))
    source.export(type("Lines", (), {"write": lambda self, line: lines.append(line)})())
    source.close()
    target = kovra.Kovra.open_encrypted(str(encrypted), KEY)
    target.import_from("".join(lines).splitlines())
    target.close()
    return {"plain": plain, "encrypted": encrypted}


def inspect(path, *args, passphrase=None, stdin=None):
    code = "import sys; from kovra_tools.inspect import main; sys.exit(main(sys.argv[1:]))"
    if passphrase is not None:
        code = f"import getpass; getpass.getpass = lambda prompt='': {passphrase!r}; " + code
    return subprocess.run([sys.executable, "-c", code, str(path), *args], env=dict(os.environ, PYTHONPATH=CHILD_PATH),
                          capture_output=True, text=True, timeout=120, input=stdin)


def run_view(stores, kind, *args):
    if kind == "encrypted":
        return inspect(stores[kind], *args, "--key", passphrase=KEY)
    return inspect(stores[kind], *args)


def as_json(stores, kind, *args):
    run = run_view(stores, kind, *args, "--json")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""          # no progress bar, no prompt text when not on a terminal
    return json.loads(run.stdout)


def times_agree(document):
    """Every `x` time beside an `x_iso` says the same instant."""
    checked = 0
    if isinstance(document, dict):
        for name, value in document.items():
            if name.endswith("_iso") and value is not None:
                assert ISO.match(value), value
                unix = document[name[:-4]]
                assert kovra_iso(unix) == value
                checked += 1
            checked += times_agree(value)
    elif isinstance(document, list):
        checked += sum(times_agree(item) for item in document)
    return checked


def kovra_iso(unix):
    import datetime
    return datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def check_summary(doc):
    # (Ben's two turns are not waiting either: they are the sources of his knowledge.)
    assert doc["status"]["episode_count"] == 296 and doc["backlog"] == 0
    assert doc["retention"] == {"max_age": None, "max_episodes": None, "max_knowledge": None,
                                "keep_retrieved_within": None, "max_tombstone_age": None}
    assert doc["date_range"]["first_iso"] == "2024-03-04T08:40:00Z"
    assert len(doc["last_episodes"]) == 5 and len(doc["strongest_links"]) == 5
    assert sum(doc["storage_strength"]) > 0


def check_knowledge(doc):
    contents = [n["content"] for n in doc["knowledge"]]
    assert "Maya lives in Porto" in contents and "Maya lives in Lisbon" not in contents   # current only
    porto = next(n for n in doc["knowledge"] if n["content"] == "Maya lives in Porto")
    assert porto["node_type"] == "fact" and porto["scope"] == {"user": "maya"}
    assert porto["category"]["label"] == "Home and neighbourhood" and porto["corroboration_count"] >= 1
    assert porto["observed_at_iso"].startswith("2024-09-09")
    confidences = [n["confidence"] for n in doc["knowledge"]]
    assert confidences == sorted(confidences, reverse=True)


def check_changes(doc):
    pairs = {(c["old"]["content"], c["new"]["content"]) for c in doc["changes"]}
    assert ("Maya lives in Lisbon", "Maya lives in Porto") in pairs and len(pairs) == 3
    assert all(c["old"]["superseded_by"] == c["new"]["id"] for c in doc["changes"])
    assert all(c["at_iso"].startswith("2024-09-09") for c in doc["changes"])


def check_sessions(doc):
    sessions = {s["session_id"]: s for s in doc["sessions"]}
    assert len(sessions) == 14 and sessions["s01"]["turns"] == 24 and sessions["s01"]["roles"]["user"] == 12
    assert sessions["s01"]["scope"] == {"user": "maya"} and sessions["ben-1"]["scope"] == {"user": "ben"}
    assert [s["first"] for s in doc["sessions"]] == sorted(s["first"] for s in doc["sessions"])


def check_search(doc):
    assert doc["results"] and doc["results"][0]["rank"] == 1
    assert any("oat milk" in r["content"] for r in doc["results"])
    assert all(set(r["channels"]) <= {"full_text", "vector", "graph"} and r["channels"] for r in doc["results"])


VIEWS = [
    (("summary",), check_summary),
    ((), check_summary),
    (("knowledge",), check_knowledge),
    (("changes",), check_changes),
    (("sessions",), check_sessions),
    (("search", "oat", "milk"), check_search),
]


@pytest.mark.parametrize("kind", ["plain", "encrypted"])
@pytest.mark.parametrize("args, check", VIEWS, ids=["summary", "default", "knowledge", "changes", "sessions", "search"])
def test_each_view_gives_one_json_document(stores, kind, args, check):
    before = fingerprint(stores[kind])
    document = as_json(stores, kind, *args)
    assert document["view"] == (args[0] if args else "summary")
    check(document)
    assert times_agree(document) > 0
    assert fingerprint(stores[kind]) == before     # read-only, also the search


def fingerprint(path):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(path.parent.iterdir())}


@pytest.mark.parametrize("kind", ["plain", "encrypted"])
def test_why_follows_a_node_to_its_turns_and_an_episode_to_its_knowledge(stores, kind):
    changes = as_json(stores, kind, "changes")["changes"]
    porto = next(c["new"] for c in changes if c["new"]["content"] == "Maya lives in Porto")
    node = as_json(stores, kind, "why", str(porto["id"]))
    assert node["node"]["id"] == porto["id"]
    assert [e["id"] for e in node["source_episodes"]] == porto["source_episodes"]
    assert any("Porto" in e["content"] for e in node["source_episodes"])
    assert [v["content"] for v in node["history"]] == ["Maya lives in Porto", "Maya lives in Lisbon"]
    assert {"supersedes", "causal"} <= {link["link_type"] for link in node["strongest_links"]}
    touching = [(link["source"]["id"], link["target"]["id"]) for link in node["strongest_links"]]
    assert all(porto["id"] in ends for ends in touching)

    episode_id = porto["source_episodes"][0]
    episode = as_json(stores, kind, "why", f"episode:{episode_id}")
    assert episode["episode"]["id"] == episode_id
    assert porto["id"] in [n["id"] for n in episode["derived_knowledge"]]
    assert all(episode_id in n["source_episodes"] for n in episode["derived_knowledge"])


@pytest.mark.parametrize("args, expected", [
    (("--scope", "user=ben"), {"Ben keeps bees", f"Ben's notes start with {inspect_page_store.MARKUP}"}),
    (("--scope", "user=nobody"), set()),
    (("--type", "relationship", "--limit", "2"), {"Biscuit is Maya's dog", "Ana is Maya's sister"}),
    (("--category", "Home and neighbourhood", "--type", "fact"), {"Maya lives in Porto", "Maya's flat is in Ribeira"}),
], ids=["scope", "no-such-scope", "type-and-limit", "category"])
def test_knowledge_filters(stores, args, expected):
    document = as_json(stores, "plain", "knowledge", *args)
    assert {n["content"] for n in document["knowledge"]} == expected
    if "--limit" in args:
        assert document["matched"] > len(document["knowledge"])


def width(line):
    from kovra_tools.inspect_text import width as columns
    return columns(line)


@pytest.mark.parametrize("kind", ["plain", "encrypted"])
@pytest.mark.parametrize("args", [("knowledge",), ("changes",), ("sessions",), ("why", "episode:5"),
                                  ("search", "where", "does", "she", "live"), ("knowledge", "--scope", "user=ben")])
def test_text_fits_80_columns(stores, kind, args):
    run = run_view(stores, kind, *args)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    assert lines and all(width(line) <= 80 for line in lines), [l for l in lines if width(l) > 80]
    assert "\x1b" not in run.stdout     # nothing but text when not on a terminal


def test_text_shows_the_changes_and_cuts_long_lines_with_an_ellipsis(stores):
    changes = run_view(stores, "plain", "changes").stdout
    assert "was: Maya lives in Lisbon" in changes and "now: Maya lives in Porto" in changes
    ben = run_view(stores, "plain", "knowledge", "--scope", "user=ben").stdout
    assert "Ben's notes start with </script>" in ben and ben.rstrip().endswith("...")


@pytest.mark.parametrize("args, message", [
    (("why", "999999"), "no knowledge node 999999"),
    (("why", "episode:999999"), "no episode 999999"),
    (("why", "lunch"), "give a node id"),
    (("knowledge", "--scope", "user"), "--scope takes key=value"),
    (("--html", "x.html", "changes"), "give no view with it"),
    (("knowledge", "--type", "opinion"), "invalid"),
    (("knowledge", "--limit", "-1"), "must not be negative"),
    (("search", "tea", "--limit", "many"), "not a whole number"),
])
def test_bad_arguments_say_what_is_wrong(stores, args, message):
    run = run_view(stores, "plain", *args)
    assert run.returncode in (1, 2) and message in run.stderr and "Traceback" not in run.stderr


EPISODE = {"record": "episode", "id": 1, "content": "hi", "role": "user", "session_id": "s", "timestamp": 1,
           "context_json": json.dumps({"metadata": {"user": "maya", "team": "red"}})}
NODES = [{"record": "semantic_node", "id": n, "content": f"node {n}", "node_type": "fact", "confidence": 1.0,
          "source_episodes_json": "[1]", "created_at": 1, "last_corroborated": 1, "corroboration_count": 1,
          "category_id": None, "superseded_by": None} for n in (7, 8)]


@pytest.mark.parametrize("header, scopes, expected", [
    ({}, [], {7: {"user": "maya", "team": "red"}, 8: {"user": "maya", "team": "red"}}),   # shared by the sources
    ({"knowledge_scopes": True}, [{"node_id": 7, "metadata_json": '{"user":"maya"}'}],
     {7: {"user": "maya"}, 8: {}}),                                                        # each node's own
], ids=["derived", "kept-per-node"])
def test_a_node_scope_is_its_own_when_the_store_keeps_one(header, scopes, expected):
    from kovra_tools.inspect_scope import node_scope
    from kovra_tools.inspect_snapshot import Snapshot
    snapshot = Snapshot()
    lines = [{"format": "kovra-export", "version": 2, **header}, EPISODE, *NODES,
             *({"record": "knowledge_scope", **scope} for scope in scopes)]
    for line in lines:
        snapshot.write(json.dumps(line, separators=(",", ":")))
    assert {node_id: node_scope(snapshot, node_id) for node_id in (7, 8)} == expected
