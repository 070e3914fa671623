"""The MCP server driven by the official TypeScript SDK client (`@modelcontextprotocol/sdk` 1), run by node.

`scripts/dev.sh` installs the client into the build tree (KOVRA_MCP_CLIENT
names the folder; by default `mcp-client` beside the built module's folder).
"""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kovra
from openai_stub import Reply, StubServer, completion

SCRIPT = pathlib.Path(__file__).with_name("mcp_sdk_client.mjs")
BACKLOG = 294   # turns waiting: 29 batches of ten and one of four
CLIENT = pathlib.Path(os.environ.get("KOVRA_MCP_CLIENT") or pathlib.Path(kovra.__file__).parent.parent / "mcp-client")
# The client passes the server only the environment it is given: what finds and runs the module here.
SERVER_ENV = {name: os.environ[name] for name in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC",
                                                  "PYTHONDONTWRITEBYTECODE", "PATH", "HOME") if name in os.environ}
SERVER_ENV["PYTHONPATH"] = os.pathsep.join(
    [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    + [str(pathlib.Path(kovra.__file__).parent)])


@pytest.fixture(scope="module")
def sdk_run(tmp_path_factory):
    if shutil.which("node") is None:
        pytest.skip("node is not installed")
    if not (CLIENT / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        if "KOVRA_MCP_CLIENT" in os.environ:
            pytest.fail(f"the MCP client is not installed in {CLIENT}: run scripts/dev.sh build")
        pytest.skip(f"the MCP client is not installed in {CLIENT}")
    folder = tmp_path_factory.mktemp("sdk")
    kovra.Kovra(str(folder / "shared.db")).close()
    with contextlib.closing(kovra.Kovra(str(folder / "backlog.db"))) as store:
        store.store_episodes([kovra.PyNewEpisode(f"turn {n}", "user", "s1", 1_700_000_000 + n)
                              for n in range(BACKLOG)])
    script = CLIENT / SCRIPT.name   # ESM finds the SDK from the script's own folder
    shutil.copyfile(SCRIPT, script)
    node_env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
    with StubServer() as model:
        model.default = Reply(body=completion({"knowledge": []}))
        config = {"python": sys.executable, "store": str(folder / "tour.db"), "shared": str(folder / "shared.db"),
                  "backlog": str(folder / "backlog.db"), "model": model.url, "env": SERVER_ENV}
        done = subprocess.run(["node", str(script), json.dumps(config)], capture_output=True, text=True,
                              timeout=180, env=node_env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), folder


def test_the_sdk_client_connects_lists_and_calls(sdk_run):
    tour = sdk_run[0]["tour"]
    assert tour["server"]["name"] == "kovra" and "recall" in tour["instructions"]
    assert tour["tools"] == ["remember", "recall", "add_knowledge", "get_memory", "update_knowledge", "forget",
                             "forget_session", "list_knowledge", "status", "dream"]
    assert tour["remembered"] == {"id": 1}
    assert tour["recall"]["memories"][0]["content"] == "My daughter Lea starts school in Zurich in August"
    assert tour["status"]["episode_count"] == 1
    others = tour["others"]
    assert others["get_memory"]["content"] == "My daughter Lea starts school in Zurich in August"
    assert others["list_knowledge"] == {"knowledge": [], "next_cursor": None}
    assert others["dream"]["consolidation"]["episodes_processed"] == 0
    assert others["forget_session"]["episodes_deleted"] == 0
    assert tour["badValue"]["isError"] is True and "role must be one of" in tour["badValue"]["content"][0]["text"]
    assert tour["unknownTool"]["code"] == -32602 and "no_such_tool" in tour["unknownTool"]["message"]


def test_two_sdk_clients_write_while_a_third_reads_and_no_acknowledged_write_is_lost(sdk_run):
    shared, folder = sdk_run[0]["shared"], sdk_run[1]
    written = {int(i): text for i, text in shared["acknowledged"].items()}
    assert len(written) == 50 and shared["recalls"] > 0
    with contextlib.closing(kovra.Kovra(str(folder / "shared.db"))) as store:
        assert {i: store.get_episode(i).content for i in written} == written


def test_one_dream_call_drains_the_backlog_and_every_progress_comes_before_the_answer(sdk_run):
    drain = sdk_run[0]["drain"]
    assert drain["errors"] == []   # no progress notification for an unknown token
    first, *later = drain["calls"]
    assert (first["consolidation"]["episodes_processed"], first["consolidation"]["remaining"]) == (BACKLOG, 0)
    steps = [p for p, _ in first["progress"]]
    assert steps == [0] + [10 * n for n in range(1, 30)] + [BACKLOG, BACKLOG + 1, BACKLOG + 2]
    assert {total for _, total in first["progress"]} == {BACKLOG + 3}
    for call in later:
        assert (call["consolidation"]["episodes_processed"], call["consolidation"]["remaining"]) == (0, 0)
        assert call["progress"] == [[0, 3], [1, 3], [2, 3]]
