"""kovra_tools.fleet and `kovra-fleet` on a local Dask cluster of two worker processes, over a
folder of 200 small stores holding the faults a real fleet has: a store another process keeps
locked, a damaged file, a foreign SQLite file and an encrypted store. A worker killed in the
middle of a store, and Ctrl-C in the middle of a run, leave every store consistent.

Nothing waits on a clock: the killed worker and the interrupted run are caught inside a
consolidation by the provider itself (fleet_provider.py), which says when it is there.
"""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time
from contextlib import closing

import pytest

import kovra
from conftest import T0
from kovra_tools import fleet
from kovra_tools.fleet_keys import KEY_FILE_VARIABLE, KeySourceError, find_key

HERE = pathlib.Path(__file__).resolve().parent
# Children and workers import the provider from here, and kovra and kovra_tools from where this process found them.
CHILD_PATH = os.pathsep.join([str(HERE), str(pathlib.Path(fleet.__file__).parent.parent),
                              str(pathlib.Path(kovra.__file__).parent), os.environ.get("PYTHONPATH", "")])
PROVIDER = "fleet_provider:make"
WORKER_KEY = "fleet-key-only-the-workers-know"
COMMAND_KEY = "another-key-from-the-key-command"
WORDS = ["espresso", "Lisbon", "running", "ramen", "piano", "tea", "Kyoto", "chess", "rain", "violin"]
PLAIN_STORES = 196

LOCK_HOLDER = textwrap.dedent("""
    import sqlite3, sys
    con = sqlite3.connect(sys.argv[1], isolation_level=None)
    con.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    sys.stdin.readline()
    con.execute("ROLLBACK")
""")


def write_store(path, key=None, session="talk", turns=10, hold=()):
    """`turns` episodes of one session, one word each; those at the indexes in `hold` say
    "hold" (see fleet_provider)."""
    store = kovra.Kovra.open_encrypted(str(path), key) if key else kovra.Kovra(str(path))
    with closing(store):
        store.store_episodes([
            kovra.PyNewEpisode(f"{'hold' if n in hold else 'Today'} I thought about {WORDS[n % 10]}{n}", "user",
                               session, T0 + 60 * n) for n in range(turns)])


def integrity(path):
    with closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as con:
        return con.execute("PRAGMA integrity_check").fetchall()


def unconsolidated(path, key=None):
    store = kovra.Kovra.open_encrypted(str(path), key) if key else kovra.Kovra(str(path))
    with closing(store):
        return len(store.unconsolidated_episodes()), store.status().semantic_node_count


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    root = tmp_path_factory.mktemp("fleet")
    key_file = root / "key"
    key_file.write_text(WORKER_KEY + "\n")
    hold = root / "hold"
    hold.mkdir()
    return {"root": root, "key_file": key_file, "hold": hold}


def ignores_ctrl_c():
    return signal.getsignal(signal.SIGINT) == signal.SIG_IGN


@pytest.fixture(scope="module")
def client(places):
    """The local cluster `kovra-fleet --workers 2` starts, its two worker processes made with the
    environment a real cluster's workers would be given: the provider's module on the path, the
    key file, the hold folder."""
    with pytest.MonkeyPatch.context() as env:
        env.setenv("PYTHONPATH", CHILD_PATH)
        env.setenv(KEY_FILE_VARIABLE, str(places["key_file"]))
        env.setenv("KOVRA_TEST_FLEET_HOLD", str(places["hold"]))
        for variable in ("KOVRA_BASE_URL", "OPENAI_BASE_URL", "KOVRA_MODEL"):
            env.delenv(variable, raising=False)
        cluster, dask_client = fleet.fleet_cluster.start_local(2)
        try:
            yield dask_client
        finally:
            dask_client.close()
            cluster.close()


@pytest.fixture(scope="module")
def stores(places):
    """200 stores: 196 plain copies of one, plus locked.db (held by another process while the
    module runs), damaged.db, foreign.db and encrypted.db (its key in the workers' key file)."""
    folder = places["root"] / "stores"
    folder.mkdir()
    template = places["root"] / "template.db"
    write_store(template)
    for n in range(PLAIN_STORES):
        shutil.copyfile(template, folder / f"user-{n:03}.db")
    shutil.copyfile(template, folder / "locked.db")
    damaged = bytearray(template.read_bytes())
    damaged[200:4096] = bytes(range(256)) * 15 + bytes(range(16))
    (folder / "damaged.db").write_bytes(damaged)
    with closing(sqlite3.connect(folder / "foreign.db")) as con:
        con.execute("CREATE TABLE notes(text)")
        con.execute("INSERT INTO notes VALUES ('not a memory')")
        con.commit()
    write_store(folder / "encrypted.db", key=WORKER_KEY)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(folder / "locked.db")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "locked"
    yield folder
    holder.stdin.write("\n")
    holder.stdin.close()
    holder.wait(timeout=30)


def by_name(report):
    return {pathlib.Path(o.path).name: o for o in report.outcomes}


def test_dream_over_a_fleet_with_faults(client, stores):
    foreign_before = (stores / "foreign.db").read_bytes()
    report = fleet.run("dream", [str(stores / "*.db")], client, provider=PROVIDER, tries=2, backoff=0.1)
    outcomes = by_name(report)
    assert len(outcomes) == PLAIN_STORES + 4
    locked = outcomes["locked.db"]
    assert (locked.status, locked.tries) == ("busy", 2) and "database is locked" in locked.reason
    assert outcomes["damaged.db"].status == "failed" and "malformed" in outcomes["damaged.db"].reason
    assert outcomes["foreign.db"].status == "failed" and "not a memory store" in outcomes["foreign.db"].reason
    assert (stores / "foreign.db").read_bytes() == foreign_before
    assert outcomes["encrypted.db"].status == "done" and outcomes["encrypted.db"].counts["nodes_created"] == 10
    assert len(report.done) == PLAIN_STORES + 1 and not report.interrupted
    assert {o.provider for o in report.done} == {PROVIDER}
    totals = report.totals()
    assert (totals["episodes_processed"], totals["nodes_created"]) == (10 * (PLAIN_STORES + 1),) * 2
    assert unconsolidated(stores / "user-000.db") == (0, 10)
    assert unconsolidated(stores / "encrypted.db", WORKER_KEY) == (0, 10)
    # The key stayed on the workers: not in the report, nor in anything they logged.
    logs = json.dumps(client.get_worker_logs(nanny=True)) + json.dumps(client.get_worker_logs())
    assert WORKER_KEY not in report.to_json() and WORKER_KEY not in logs
    summary = report.summary()
    assert "busy" in summary and "locked.db" in summary and "not a memory store" in summary


def test_verify_checks_each_store_and_reports_why_not(client, stores):
    report = fleet.run("verify", [str(stores / "*.db")], client)
    outcomes = by_name(report)
    assert outcomes["damaged.db"].status == "failed"
    assert outcomes["damaged.db"].reason.startswith("integrity check:")
    assert outcomes["foreign.db"].status == "failed" and "not a memory store" in outcomes["foreign.db"].reason
    # A reader is not kept out by another process's write lock.
    assert outcomes["locked.db"].status == "done"
    encrypted = outcomes["encrypted.db"]
    assert encrypted.status == "done" and encrypted.counts["integrity_check_skipped"] == 1
    assert len(report.done) == PLAIN_STORES + 2
    assert report.totals()["episode_count"] == 10 * (PLAIN_STORES + 2)


def test_export_writes_private_files_and_keeps_encrypted_stores_unless_told(client, stores, places):
    target = places["root"] / "exports"
    named = [str(stores / "user-00?.db"), str(stores / "encrypted.db")]
    report = fleet.run("export", named, client, to=target)
    outcomes = by_name(report)
    assert len(report.done) == 10
    assert outcomes["encrypted.db"].status == "failed" and "plain text" in outcomes["encrypted.db"].reason
    assert not (target / "encrypted.db.jsonl").exists()
    written = target / "user-003.db.jsonl"
    assert stat.S_IMODE(written.stat().st_mode) == 0o600
    with closing(kovra.Kovra.in_memory()) as copy:
        assert copy.import_from(str(written)).episode_count == 10
    report = fleet.run("export", [str(stores / "encrypted.db")], client, to=target, plaintext=True)
    assert report.ok and (target / "encrypted.db.jsonl").exists()
    assert WORKER_KEY not in (target / "encrypted.db.jsonl").read_text()


def test_retention_applies_each_stores_own_policy(client, places):
    folder = places["root"] / "retention"
    folder.mkdir()
    for name, policy in [("capped-4.db", {"max_episodes": 4}), ("capped-7.db", {"max_episodes": 7}),
                         ("no-policy.db", None)]:
        write_store(folder / name)
        with closing(kovra.Kovra(str(folder / name))) as store:
            store.set_consolidation_provider(__import__("fleet_provider").make())
            store.consolidate()
            if policy:
                store.set_retention(**policy)
    report = fleet.run("retention", [str(folder / "*.db")], client)
    assert report.ok
    expired = {name: o.counts["episodes_expired"] for name, o in by_name(report).items()}
    assert expired == {"capped-4.db": 6, "capped-7.db": 3, "no-policy.db": 0}
    assert report.totals()["without_policy"] == 1


def test_dream_without_a_model_leaves_the_episodes_for_one(client, places):
    folder = places["root"] / "no-model"
    folder.mkdir()
    for name in ("a.db", "b.db"):
        write_store(folder / name)
    report = fleet.run("dream", [str(folder / "*.db")], client)
    assert report.ok and {o.provider for o in report.outcomes} == {"none"}
    assert report.totals()["episodes_waiting"] == 20 and "episodes_processed" not in report.totals()
    assert "had no provider" in report.summary()
    assert unconsolidated(folder / "a.db") == (10, 0)


def test_a_worker_killed_inside_a_store_loses_nothing(client, places):
    """The worker dies between two consolidation batches of held.db; the store is run again on
    a live worker, which finds the first batch done and does the rest."""
    folder = places["root"] / "killed"
    folder.mkdir()
    template = folder / "template.db"
    write_store(template)
    for n in range(40):
        shutil.copyfile(template, folder / f"user-{n:02}.db")
    template.unlink()
    write_store(folder / "held.db", session="kill", turns=30, hold=range(10, 20))
    finished = {}
    run = threading.Thread(target=lambda: finished.update(
        report=fleet.run("dream", [str(folder / "*.db")], client, provider=PROVIDER)))
    run.start()
    started = places["hold"] / "kill.started"
    while run.is_alive() and not started.exists():
        time.sleep(0.02)
    os.kill(int(started.read_text()), signal.SIGKILL)
    run.join(timeout=120)
    report = finished["report"]
    assert report.ok and len(report.outcomes) == 41
    # The worker started in place of the killed one leaves Ctrl-C to the run, as the first ones do.
    client.wait_for_workers(2)
    assert list(client.run(ignores_ctrl_c).values()) == [True, True]
    assert unconsolidated(folder / "held.db") == (0, 30)   # every batch once: none lost, none done twice
    for path in folder.glob("*.db"):
        assert integrity(path) == [("ok",)], path
        assert unconsolidated(path)[0] == 0, path


def kovra_fleet(*args, **kwargs):
    """`kovra-fleet` in a child process, as a user runs it."""
    code = "import sys; from kovra_tools.fleet_cli import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=dict(os.environ, PYTHONPATH=CHILD_PATH),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_command_json_with_a_key_command_run_on_the_worker(client, places):
    folder = places["root"] / "command"
    folder.mkdir()
    write_store(folder / "secret.db", key=COMMAND_KEY)
    write_store(folder / "plain.db")
    (folder / "empty.db").touch()
    key_command = folder / "print_key.py"
    key_command.write_text(f"import sys\nassert sys.argv[1].endswith('secret.db')\nprint({COMMAND_KEY!r})\n")
    child = kovra_fleet("verify", folder / "*.db", folder / "missing.db", "--json",
                        "--scheduler", client.scheduler.address, "--key-command", f"{sys.executable} {key_command}")
    out, err = child.communicate(timeout=120)
    assert child.returncode == 1, (out, err)
    document = json.loads(out)
    statuses = {pathlib.Path(o["path"]).name: (o["status"], o["reason"]) for o in document["outcomes"]}
    assert statuses == {"secret.db": ("done", None), "plain.db": ("done", None),
                        "empty.db": ("failed", "an empty file, not a store"),
                        "missing.db": ("failed", "no such file")}
    assert (document["stores"], document["done"], document["failed"]) == (4, 2, 2)
    assert document["totals"]["episode_count"] == 20
    assert COMMAND_KEY not in out + err
    assert not (folder / "missing.db").exists() and (folder / "empty.db").stat().st_size == 0


@pytest.mark.parametrize("cluster", ["given", "local"])
def test_ctrl_c_stops_the_run_and_prints_what_was_done(client, places, cluster):
    """Ctrl-C reaches the whole process group, as from a terminal: with a local cluster its
    workers are in that group too, and leave the interrupt to the run."""
    folder = places["root"] / f"interrupted-{cluster}"
    folder.mkdir()
    write_store(folder / "a-held.db", session=f"sigint-{cluster}", turns=30, hold=range(10, 20))
    for n in range(3):
        write_store(folder / f"b-{n}.db")
    where = ["--scheduler", client.scheduler.address] if cluster == "given" else ["--workers", "1"]
    child = kovra_fleet("dream", folder / "*.db", "--provider", PROVIDER, *where, start_new_session=True)
    started = places["hold"] / f"sigint-{cluster}.started"
    try:
        while child.poll() is None and not started.exists():
            time.sleep(0.02)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        (places["hold"] / f"sigint-{cluster}.release").touch()
    assert child.returncode == 130, (out, err)
    lines = out.splitlines()
    assert lines[0].endswith("(interrupted)") and "not finished" in out
    assert "Traceback" not in err, err
    for path in folder.glob("*.db"):
        assert integrity(path) == [("ok",)], path


def test_missing_dask_is_one_line_naming_the_package(tmp_path):
    code = ("import sys; sys.modules['distributed'] = None; from kovra_tools.fleet_cli import main; "
            "sys.exit(main(sys.argv[1:]))")
    write_store(tmp_path / "a.db")
    done = subprocess.run([sys.executable, "-c", code, "verify", str(tmp_path / "a.db")], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=CHILD_PATH), timeout=60)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines() == [fleet.MISSING_DASK] and "python3-distributed" in done.stderr


def test_naming_stores(tmp_path):
    for name in ["a/x.db", "a/y.db", "b/x.db", "b/notes.txt"]:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    listing = tmp_path / "list.txt"
    listing.write_text(f"# tonight\n{tmp_path}/b/x.db\n\n{tmp_path}/a/*.db\n")
    cases = [
        ([f"{tmp_path}/*/*.db"], ["a/x.db", "a/y.db", "b/x.db"]),
        ([f"{tmp_path}/**/x.db"], ["a/x.db", "b/x.db"]),
        ([f"@{listing}"], ["b/x.db", "a/x.db", "a/y.db"]),
        ([f"{tmp_path}/a/x.db", f"{tmp_path}/a/../a/x.db", f"{tmp_path}/a/*.db"], ["a/x.db", "a/y.db"]),
        ([f"{tmp_path}/gone.db", f"{tmp_path}/none/*.db"], ["gone.db"]),
    ]
    for named, expected in cases:
        assert [os.path.relpath(p, tmp_path) for p in fleet.expand(named)] == expected, named
    targets = fleet.export_targets([f"{tmp_path}/a/x.db", f"{tmp_path}/b/x.db"], tmp_path / "out")
    assert targets == [f"{tmp_path}/out/a/x.db.jsonl", f"{tmp_path}/out/b/x.db.jsonl"]


@pytest.mark.parametrize("command, key_file, key, error", [
    ("{python} -c \"import sys; print('k-' + sys.argv[1][-8:])\"", None, "k-store.db", None),
    ("{python} -c \"print('from-command')\"", "from-file\n", "from-command", None),
    (None, "from-file\nsecond line\n", "from-file", None),
    ("{python} -c \"print('printed-secret'); raise SystemExit(3)\"", None, None, "exited with status 3"),
    ("{python} -c \"print()\"", None, None, "printed no key"),
    ("/nonexistent/key-tool", None, None, "cannot be run"),
    (None, "", None, "is empty"),
    (None, None, None, "no key source"),
])
def test_key_sources_on_the_worker(tmp_path, monkeypatch, command, key_file, key, error):
    monkeypatch.delenv(KEY_FILE_VARIABLE, raising=False)
    if key_file is not None:
        (tmp_path / "key").write_text(key_file)
        monkeypatch.setenv(KEY_FILE_VARIABLE, str(tmp_path / "key"))
    command = command.format(python=sys.executable) if command else None
    if error is None:
        assert find_key(str(tmp_path / "store.db"), command) == key
    else:
        with pytest.raises(KeySourceError, match=error) as raised:
            find_key(str(tmp_path / "store.db"), command)
        assert "secret" not in str(raised.value)
