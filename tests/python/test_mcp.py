"""The MCP server (`python -m kovra_tools.mcp`), driven over stdio by the small client in mcp_client.py."""
import concurrent.futures
import contextlib
import json
import pathlib
import threading
import time

import pytest

import kovra
from kovra_tools.mcp_arguments import checked
from mcp_client import McpServer
from openai_stub import Reply, StubServer, completion, embeddings

TOOL_NAMES = ["remember", "recall", "add_knowledge", "get_memory", "update_knowledge", "forget", "forget_session",
              "list_knowledge", "status", "dream"]
READ_TOOLS = ["recall", "get_memory", "list_knowledge", "status"]
SEEDED_NODES = 12


class Node:
    def __init__(self, content, source):
        self.content, self.node_type, self.confidence = content, "fact", 0.5
        self.source_episodes, self.embedding = [source], None


class Impression:
    def __init__(self, n):
        self.observation, self.domain, self.valence = f"liked dish {n}", "food", 0.8


class SeedProvider:
    """Twelve nodes of equal confidence (ties to page through), and an impression per interaction."""

    def extract_knowledge(self, episodes):
        return [Node(f"Project codename K{n} belongs to team {n}", episodes[0].id) for n in range(SEEDED_NODES)]

    def extract_impressions(self, interaction):
        return [Impression(interaction.timestamp)]

    def detect_contradiction(self, a, b):
        return False


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    """A store file with three turns, twelve knowledge nodes and one preference, closed."""
    path = tmp_path_factory.mktemp("mcp") / "seeded.db"
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        for text in ("I live in Lisbon", "My sister Ana works at Acme-42", "I prefer green tea"):
            store.store_episode(kovra.PyNewEpisode(text, "user", "s1", 1_700_000_000))
        store.set_consolidation_provider(SeedProvider())
        assert store.consolidate().nodes_created == SEEDED_NODES
        for n in range(5):
            store.observe(kovra.PyInteraction(f"dish {n}", "user", "s1", 1_700_000_000 + n))
        assert len(store.preferences()) == 1
    return path


@pytest.fixture
def store_path(seeded, tmp_path):
    copy = tmp_path / "store.db"
    copy.write_bytes(seeded.read_bytes())
    return copy


def running(path, *options, **kwargs):
    server = McpServer(path, *options, **kwargs)
    server.initialize()
    return server


@pytest.fixture
def server(store_path):
    """A server of its own, for tests that change the store."""
    with running(store_path) as own:
        yield own
    assert own.garbage == []


@pytest.fixture(scope="module")
def shared(seeded, tmp_path_factory):
    """One server for the tests that leave the store as it was (each server takes a while to start)."""
    copy = tmp_path_factory.mktemp("shared") / "store.db"
    copy.write_bytes(seeded.read_bytes())
    with running(copy) as server:
        yield server
    assert server.garbage == []


def schemas(server):
    return {tool["name"]: tool for tool in server.request("tools/list")["result"]["tools"]}


# -- the handshake and the protocol's errors ------------------------------------------------

@pytest.mark.parametrize("asked, answered", [("2025-11-25", "2025-11-25"), ("2025-06-18", "2025-06-18"),
                                             ("2024-11-05", "2024-11-05"), ("2099-01-01", "2025-11-25")])
def test_handshake_negotiates_the_version(shared, asked, answered):
    result = shared.initialize(asked)["result"]
    assert result["protocolVersion"] == answered
    assert result["serverInfo"]["name"] == "kovra"
    assert result["capabilities"]["tools"] == {"listChanged": False}
    assert "recall" in result["instructions"] and "remember" in result["instructions"]
    assert shared.request("ping")["result"] == {}


def test_requests_before_initialize_are_refused_except_ping(store_path):
    with McpServer(store_path) as server:
        assert server.request("ping")["result"] == {}
        assert server.request("tools/list")["error"]["code"] == -32600
        server.initialize()
        assert "tools" in server.request("tools/list")["result"]


@pytest.mark.parametrize("line, code, has_id", [
    (b'{"jsonrpc": "2.0", "id": 1, "method": "ping"', -32700, False),
    (b"\xff\xfe not utf-8", -32700, False),
    (b'{"jsonrpc": "2.0", "id": NaN, "method": "ping"}', -32700, False),
    (b'[{"jsonrpc": "2.0", "id": 1, "method": "ping"}]', -32600, False),
    (b'{"jsonrpc": "1.0", "id": 1, "method": "ping"}', -32600, True),
    (b'{"jsonrpc": "2.0", "id": 1}', -32600, True),
    (b'{"jsonrpc": "2.0", "id": [1], "method": "ping"}', -32600, False),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "resources/list"}', -32601, True),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "nope"}}', -32602, True),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"arguments": {}}}', -32602, True),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": [1]}', -32602, True),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "status", "arguments": [1]}}',
     -32602, True),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"cursor": "bogus"}}', -32602, True),
])
def test_protocol_errors_are_answered_and_the_loop_goes_on(shared, line, code, has_id):
    shared.send_raw(line)
    answer = shared.receive()
    assert answer["error"]["code"] == code
    assert answer["id"] == (1 if has_id else None)
    assert shared.request("ping")["result"] == {}


def test_notifications_get_no_answer(shared):
    shared.notify("notifications/cancelled", {"requestId": 99})
    shared.notify("notifications/whatever")
    shared.send_raw(b'{"jsonrpc": "2.0", "method": "ping"}')
    ping = shared.start_request("ping")
    assert shared.receive() == {"jsonrpc": "2.0", "id": ping, "result": {}}


# -- the server survives any line ---------------------------------------------------------

@pytest.fixture(scope="module")
def hostile_servers(seeded, tmp_path_factory):
    """Servers for the hostile lines: a fresh one replaces any that a line has stopped."""
    copy = tmp_path_factory.mktemp("hostile") / "store.db"
    copy.write_bytes(seeded.read_bytes())
    servers = []

    def live():
        if not servers or servers[-1].process.poll() is not None:
            servers.append(running(copy))
        return servers[-1]

    yield live
    for server in servers:
        with contextlib.suppress(Exception):
            server.close()


def answers_until(server, *request_ids):
    """Every answer the server wrote until those to `request_ids` (notifications left out)."""
    seen, waiting = [], set(request_ids)
    while waiting:
        message = server.receive()
        assert message is not None, f"the server ended: {server.stderr.decode()[-2000:]}"
        if "method" not in message:
            seen.append(message)
            waiting.discard(message.get("id"))
    return seen


CANCEL = '{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": %s}'
CALL = '{"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": %s}'


# Each line, and the error code of its answer (None: a notification, not answered).
@pytest.mark.parametrize("line, code", [
    (CANCEL % '{"requestId": [1]}', None),
    (CANCEL % '{"requestId": {"a": 1}, "reason": [2]}', None),
    (CANCEL % '{"requestId": "\\ud800"}', None),
    ('{"jsonrpc": "2.0", "method": "\\ud800"}', None),
    ('{"jsonrpc": "2.0", "id": 7, "method": "\\ud800"}', -32601),
    ('{"jsonrpc": "2.0", "id": 7, "method": "\\udc00x", "params": 3}', -32602),
    (CALL % '{"name": "\\udc00"}', -32602),
    ('{"jsonrpc": "2.0", "id": "\\udfff", "method": "tools/call", "params": {"name": "status"}}', -32600),
    ('{"jsonrpc": "2.0", "id": "\\udfff", "method": "ping"}', -32600),
    ('{"jsonrpc": "2.0", "id": 1.5, "method": "ping"}', -32600),
    (CALL % '{"name": "status", "arguments": {"\\ud800": 1}}', 0),
    (CALL % '{"name": "recall", "arguments": {"query": "\\ud800 tea"}}', 0),
    (CALL % '{"name": "list_knowledge", "arguments": {"cursor": "\\udbff"}}', 0),
    (CALL % '{"name": "status", "_meta": {"progressToken": "\\ud800"}}', 0),
    ('{"jsonrpc": "2.0", "id": 7, "method": "initialize", "params": {"protocolVersion": {"a": [1]}, '
     '"clientInfo": {"name": "\\ud800"}}}', 0),
    ('{"jsonrpc": "2.0", "id": 7, "method": "tools/list", "params": {"cursor": "\\ud800"}}', -32602),
    ("[" * 100_000, -32700),
    ('{"jsonrpc": "2.0", "id": %s, "method": "ping"}' % (10 ** 4000), 0),
], ids=["cancel-list-id", "cancel-object-id", "cancel-surrogate-id", "notification-surrogate-method",
        "surrogate-method", "surrogate-method-bad-params", "surrogate-tool", "surrogate-id-call", "surrogate-id-ping",
        "float-id", "surrogate-argument-name", "surrogate-query", "surrogate-cursor", "surrogate-progress-token",
        "odd-initialize", "surrogate-tools-cursor", "deep-nesting", "huge-id"])
def test_a_hostile_line_leaves_pings_and_tool_calls_answered(hostile_servers, line, code):
    server = hostile_servers()
    server.send_raw(line.encode())
    ping = server.start_request("ping")
    status = server.start_request("tools/call", {"name": "status", "arguments": {}})
    # The reader answers at once and the worker in order, so the line's answer comes before status's.
    answers = {message.get("id"): message for message in answers_until(server, ping, status)}
    assert answers.pop(ping)["result"] == {}
    assert answers.pop(status)["result"]["structuredContent"]["semantic_node_count"] == SEEDED_NODES
    if code is None:
        assert answers == {}
    elif code == 0:   # answered with a result, which may be an error result
        assert len(answers) == 1 and "result" in answers.popitem()[1]
    else:
        assert [(request_id, answer["error"]["code"]) for request_id, answer in answers.items()] in (
            [(7, code)], [(None, code)])
    assert server.garbage == []


@pytest.mark.parametrize("line", [b'{"jsonrpc": "2.0", "id": "h", "method": "\\ud800"}',
                                  b'{"jsonrpc": "2.0", "method": "notifications/cancelled", '
                                  b'"params": {"requestId": [1]}}'], ids=["surrogate-method", "cancel-list-id"])
def test_a_hostile_line_before_initialize_is_survived(store_path, line):
    with McpServer(store_path) as server:
        server.send_raw(line)
        assert server.request("ping")["result"] == {}
        server.initialize()
        assert server.value("status")["semantic_node_count"] == SEEDED_NODES
    assert server.garbage == []


def test_calls_queued_before_an_unusable_cancel_all_run(server):
    ids = [server.start_request("tools/call", {"name": "remember", "arguments": {"content": f"queued turn {n}"}})
           for n in range(30)]
    server.send_raw(b'{"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": [1]}}')
    assert all("id" in server.response(request_id)["result"]["structuredContent"] for request_id in ids)
    assert server.value("status")["episode_count"] == 3 + 30


# -- listing ---------------------------------------------------------------------------

def test_tools_are_listed_with_schemas_and_hints(shared):
    tools = schemas(shared)
    assert list(tools) == TOOL_NAMES
    for tool in tools.values():
        assert tool["description"] and tool["inputSchema"]["type"] == "object"
        assert tool["outputSchema"]["type"] == "object"
        hints = tool["annotations"]
        assert hints["readOnlyHint"] == (tool["name"] in READ_TOOLS)
        assert not (hints["readOnlyHint"] and hints["destructiveHint"])
    assert tools["forget"]["annotations"]["destructiveHint"] and tools["get_memory"]["annotations"]["idempotentHint"]


@pytest.mark.parametrize("options, names", [(["--tools-page-size", "3"], TOOL_NAMES),
                                            (["--read-only", "--tools-page-size", "3"], READ_TOOLS)])
def test_tools_list_pages_with_a_cursor(store_path, options, names):
    with McpServer(store_path, *options) as server:
        server.initialize()
        listed, cursor, pages = [], None, 0
        while True:
            page = server.request("tools/list", {"cursor": cursor} if cursor else {})["result"]
            listed += [tool["name"] for tool in page["tools"]]
            pages += 1
            cursor = page.get("nextCursor")
            if cursor is None:
                break
        assert listed == names
        assert pages == -(-len(names) // 3)


# -- every tool ----------------------------------------------------------------------------

def test_every_tool_answers_what_its_output_schema_promises(server):
    tools = schemas(server)

    def value(name, arguments=None):
        result = server.value(name, arguments)
        checked(tools[name]["outputSchema"], result)
        return result

    first = value("remember", {"content": "We moved the launch of Orion-7 to March", "session_id": "work",
                               "timestamp": 1_700_000_500, "metadata": {"project": "orion", "urgent": True}})["id"]
    second = value("remember", {"content": "Thanks, noted", "role": "assistant"})["id"]
    assert value("get_memory", {"kind": "episode", "id": first}) == {
        "kind": "episode", "id": first, "content": "We moved the launch of Orion-7 to March", "role": "user",
        "session_id": "work", "timestamp": 1_700_000_500, "metadata": {"project": "orion", "urgent": True}}
    assert value("get_memory", {"kind": "episode", "id": second})["session_id"] == "mcp"
    assert abs(value("get_memory", {"kind": "episode", "id": second})["timestamp"] - time.time()) < 60

    found = value("recall", {"query": "when is the Orion-7 launch?"})["memories"]
    assert found[0]["id"] == first and found[0]["session_id"] == "work" and "confidence" not in found[0]
    knowledge = value("recall", {"query": "which team has codename K3?", "kinds": ["semantic"],
                                 "max_results": 2})["memories"]
    assert len(knowledge) == 2 and knowledge[0]["content"] == "Project codename K3 belongs to team 3"
    assert knowledge[0]["node_type"] == "fact" and knowledge[0]["confidence"] == 0.5
    assert "session_id" not in knowledge[0]
    assert value("recall", {"query": "Lisbon", "until": 1_600_000_000, "kinds": ["episode"]})["memories"] == []

    node = knowledge[0]["id"]
    assert value("get_memory", {"kind": "semantic", "id": node})["source_episodes"] == [1]
    corrected = value("update_knowledge", {"id": node, "content": "Project codename K3 belongs to team 30",
                                           "confidence": 0.9})
    assert (corrected["content"], corrected["confidence"]) == ("Project codename K3 belongs to team 30", 0.9)
    preference = value("recall", {"query": "dish food", "kinds": ["preference"]})["memories"][0]
    assert value("get_memory", {"kind": "preference", "id": preference["id"]})["domain"] == "food"

    before = value("status")
    assert before["episode_count"] == 5 and before["semantic_node_count"] == SEEDED_NODES
    assert before["preference_count"] == 1
    assert value("forget", {"kind": "semantic", "id": node}) == {"deleted": True}
    assert value("forget", {"kind": "episode", "id": second}) == {"deleted": True}
    assert value("forget", {"kind": "preference", "id": preference["id"]}) == {"deleted": True}
    assert server.call("get_memory", {"kind": "preference", "id": preference["id"]})["isError"]
    assert value("forget_session", {"session_id": "work"})["episodes_deleted"] == 1
    after = value("status")
    assert (after["episode_count"], after["semantic_node_count"]) == (3, SEEDED_NODES - 1)
    assert after["preference_count"] == 0
    assert set(value("dream")) == {"consolidation", "transformation", "forgetting"}


def test_add_knowledge_stores_a_node_that_recall_finds_and_replaces_what_it_supersedes(server):
    result = server.call("add_knowledge", {"content": "The user's cat is called Miso", "node_type": "fact",
                                           "confidence": 0.8, "source_episodes": [1], "supersedes": [2]})
    if not hasattr(kovra.Kovra, "add_knowledge"):
        assert result["isError"] and "add_knowledge" in result["content"][0]["text"]
        return
    node = result["structuredContent"]["id"]
    assert server.value("get_memory", {"kind": "semantic", "id": node})["source_episodes"] == [1]
    assert server.value("recall", {"query": "what is the cat called?"})["memories"][0]["id"] == node
    assert server.value("get_memory", {"kind": "semantic", "id": 2})["superseded_by"] == node
    listed = [n["id"] for n in server.value("list_knowledge", {"limit": 100})["knowledge"]]
    assert node in listed and 2 not in listed
    failed = server.call("add_knowledge", {"content": "x", "source_episodes": [999]})
    assert failed["isError"] and "not found" in failed["content"][0]["text"]


def test_knowledge_stated_for_a_user_is_recalled_and_listed_in_that_users_scope_only(server):
    maya = server.value("remember", {"content": "I switched to oat milk", "metadata": {"user": "maya"}})["id"]
    server.value("remember", {"content": "I switched to soy milk", "metadata": {"user": "ben"}})
    node = server.value("add_knowledge", {"content": "Maya drinks oat milk", "source_episodes": [maya],
                                          "metadata": {"user": "maya"}})["id"]
    ben = server.value("add_knowledge", {"content": "Ben drinks soy milk", "metadata": {"user": "ben"}})["id"]
    recalled = server.value("recall", {"query": "which milk", "metadata": {"user": "maya"}})["memories"]
    assert sorted((m["kind"], m["content"]) for m in recalled) == [("episode", "I switched to oat milk"),
                                                                    ("semantic", "Maya drinks oat milk")]
    listed = [n["id"] for n in server.value("list_knowledge", {"metadata": {"user": "maya"}})["knowledge"]]
    assert listed == [node]
    everyone = [n["id"] for n in server.value("list_knowledge", {"limit": 100, "metadata": {}})["knowledge"]]
    assert {node, ben} <= set(everyone) and len(everyone) == SEEDED_NODES + 2


def test_list_knowledge_pages_through_ties_without_repeats(shared):
    seen, cursor, pages = [], None, 0
    while True:
        page = shared.value("list_knowledge", {"limit": 5, **({"cursor": cursor} if cursor else {})})
        assert len(page["knowledge"]) <= 5
        seen += [node["id"] for node in page["knowledge"]]
        pages += 1
        cursor = page["next_cursor"]
        if cursor is None:
            break
    assert pages == 3 and sorted(seen) == list(range(1, SEEDED_NODES + 1))


def test_recall_holds_turns_found_by_meaning_to_the_session_and_times_asked(tmp_path):
    with StubServer() as stub:
        stub.default = Reply(body=embeddings([[1.0, 0.0]]))   # every text means the same
        with running(tmp_path / "s.db", "--base-url", stub.url, "--embedding-model", "e") as server:
            for session, when in (("a", 100), ("b", 200), ("a", 300)):
                server.value("remember", {"content": f"turn of {session} at {when}", "session_id": session,
                                          "timestamp": when})
            found = server.value("recall", {"query": "unrelated words", "session_id": "a", "until": 200})
            assert [m["content"] for m in found["memories"]] == ["turn of a at 100"]
            assert found["memories"][0]["channels"] == ["vector"]
            assert len(server.value("recall", {"query": "unrelated words"})["memories"]) == 3


# -- error results ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, arguments, message", [
    ("remember", {}, "content is required"),
    ("remember", {"content": "x", "role": "robot"}, "role must be one of"),
    ("remember", {"content": "x", "timestamp": "yesterday"}, "timestamp must be an integer, not a string"),
    ("remember", {"content": "x", "mood": "happy"}, "unknown argument mood"),
    ("remember", {"content": "x", "metadata": {"tags": ["a"]}}, "metadata.tags must be"),
    ("remember", {"content": "x", "metadata": {"k" * 300: 1}}, "episode metadata key exceeds 256-byte limit"),
    ("remember", {"content": "   "}, "invalid input"),
    ("recall", {"query": "x", "max_results": 51}, "max_results must be at most 50"),
    ("recall", {"query": "x", "max_results": True}, "max_results must be an integer, not a boolean"),
    ("recall", {"query": "x", "kinds": ["dreams"]}, "kinds[0] must be one of"),
    ("recall", {"query": ""}, "query must not be empty"),
    ("recall", {"query": "x", "metadata": "maya"}, "metadata must be"),
    ("recall", {"query": "x", "metadata": {"user": ["maya"]}}, "metadata.user must be"),
    ("add_knowledge", {"content": "x", "metadata": {"user": None}}, "metadata.user must be"),
    ("list_knowledge", {"metadata": ["maya"]}, "metadata must be"),
    ("get_memory", {"kind": "episode", "id": 999}, "there is no episode memory with id 999"),
    ("get_memory", {"kind": "preference", "id": 999}, "there is no preference memory with id 999"),
    ("get_memory", {"kind": "semantic", "id": 2 ** 70}, "out of range"),
    ("update_knowledge", {"id": 999, "content": "x"}, "not found: semantic node 999"),
    ("update_knowledge", {"id": 1}, "nothing to change"),
    ("update_knowledge", {"id": 1, "confidence": 1.5}, "confidence must be at most 1"),
    ("forget", {"kind": "semantic", "id": 999}, "not found: semantic node 999"),
    ("forget", {"kind": "episode", "id": 999}, "not found: episode 999"),
    ("forget", {"kind": "preference", "id": 999}, "not found: preference 999"),
    ("list_knowledge", {"cursor": "not-a-cursor"}, "not one that list_knowledge returned"),
    ("list_knowledge", {"cursor": "a25vd2xlZGdlOjk5OTk5OTk5OTk5OQ=="}, "not one that list_knowledge returned"),
    ("list_knowledge", {"limit": 0}, "limit must be at least 1"),
])
def test_bad_values_and_failures_are_error_results(shared, name, arguments, message):
    result = shared.call(name, arguments)
    assert result["isError"] is True and "structuredContent" not in result
    assert message in result["content"][0]["text"]


def test_a_read_only_server_refuses_writes_and_reads(store_path):
    with McpServer(store_path, "--read-only") as server:
        server.initialize()
        result = server.call("remember", {"content": "x"})
        assert result["isError"] and "--read-only" in result["content"][0]["text"]
        assert server.value("status")["episode_count"] == 3
        assert server.value("recall", {"query": "Lisbon"})["memories"]


# -- starting the server ------------------------------------------------------------------------

@pytest.mark.parametrize("key, env, message", [
    ("right", {"KOVRA_KEY": "wrong"}, "wrong encryption key"),
    ("right", {}, "the store is encrypted: set KOVRA_KEY"),
    (None, {"KOVRA_KEY": ""}, "KOVRA_KEY is set but empty"),
])
def test_a_store_that_does_not_open_stops_the_server_at_start(tmp_path, key, env, message):
    path = tmp_path / "secret.db"
    if key:
        kovra.Kovra.open_encrypted(str(path), key).close()
    server = McpServer(path, env=env)
    assert server.close() == 1
    assert message in server.stderr.decode()
    assert server.garbage == []


def test_an_encrypted_store_opens_with_the_key_from_the_environment(tmp_path):
    path = tmp_path / "secret.db"
    with McpServer(path, env={"KOVRA_KEY": "s3cret"}) as server:
        server.initialize()
        server.value("remember", {"content": "The vault code is private"})
    with McpServer(path, env={"KOVRA_KEY": "s3cret"}) as server:
        server.initialize()
        assert server.value("status")["episode_count"] == 1
    assert b"The vault code" not in path.read_bytes()


# -- progress, cancellation and the end of input ---------------------------------------------------

def test_dream_tells_its_progress_when_asked(server):
    result = server.call("dream", progressToken="dream-1")
    assert not result.get("isError")
    progress = [n["params"] for n in server.notifications if n["method"] == "notifications/progress"]
    assert [(p["progressToken"], p["progress"], p["total"]) for p in progress] == [
        ("dream-1", 0, 3), ("dream-1", 1, 3), ("dream-1", 2, 3)]
    server.notifications.clear()
    server.call("dream")
    assert server.notifications == []


def test_dream_drains_the_backlog_within_max_seconds_and_says_what_is_left(tmp_path):
    path = tmp_path / "backlog.db"
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        store.store_episodes([kovra.PyNewEpisode(f"turn {n}", "user", "s1", 1_700_000_000 + n) for n in range(44)])
    with StubServer() as model:
        model.default = Reply(body=completion({"knowledge": []}))
        with McpServer(path, "--base-url", model.url, "--model", "stub") as server:
            server.initialize()
            first = server.value("dream", {"max_seconds": 0})   # one batch, then the other stages
            assert (first["consolidation"]["episodes_processed"], first["consolidation"]["remaining"]) == (10, 34)
            result = server.call("dream", progressToken="drain")
            drained = result["structuredContent"]["consolidation"]
            assert (drained["episodes_processed"], drained["remaining"]) == (34, 0)
            progress = [n["params"] for n in server.notifications if n["method"] == "notifications/progress"]
            assert [p["progress"] for p in progress] == [0, 10, 20, 30, 34, 35, 36]
            assert all(p["total"] == 37 for p in progress)
            assert len(model.requests) == 5
            assert server.call("dream", {"max_seconds": -1})["isError"] is True


@pytest.fixture
def slow_model():
    """A model server whose one completion takes two seconds and gives no knowledge."""
    with StubServer() as stub:
        stub.then(Reply(body=completion({"knowledge": []}), delay=2.0))
        yield stub


def test_a_cancelled_dream_stops_between_stages_and_is_not_answered(tmp_path, slow_model):
    with McpServer(tmp_path / "store.db", "--base-url", slow_model.url, "--model", "stub") as server:
        server.initialize()
        for n in range(3):
            server.value("remember", {"content": f"turn {n}"})
        dream = server.start_request("tools/call", {"name": "dream", "arguments": {}, "_meta": {"progressToken": 7}})
        assert server.receive()["params"]["progress"] == 0   # consolidation has started: the model is asked
        started = time.monotonic()
        assert server.request("ping")["result"] == {}        # answered while the worker waits on the model
        assert time.monotonic() - started < 1.5
        server.notify("notifications/cancelled", {"requestId": dream, "reason": "the user gave up"})
        after = server.start_request("tools/call", {"name": "status", "arguments": {}})
        answer = server.receive()
        assert answer["id"] == after and answer["result"]["structuredContent"]["episode_count"] == 3
        assert server.notifications == []   # no progress past the cancellation
        assert len(slow_model.requests) == 1


def test_the_end_of_input_finishes_the_calls_taken_and_exits(store_path):
    server = McpServer(store_path)
    server.initialize()
    request = server.start_request("tools/call", {"name": "remember", "arguments": {"content": "last words"}})
    assert server.close() == 0
    assert server.response(request)["result"]["structuredContent"]["id"] == 4
    with contextlib.closing(kovra.Kovra(str(store_path))) as store:
        assert store.get_episode(4).content == "last words"


# The server with its stdout written to from every side, and the status tool broken.
NOISY = """
import ctypes, os, sys
import kovra_tools.providers as providers
from kovra_tools import mcp, mcp_tools
libc = ctypes.CDLL(None)

def noisy_extract(self, episodes):
    print("print from the provider")
    os.write(1, b"os.write to fd 1\\n")
    libc.puts(b"puts from C")
    libc.fflush(None)
    return []

def broken(memory, args, steps):
    raise RuntimeError("a fault of the server")

providers.OpenAICompatibleProvider.extract_knowledge = noisy_extract
status = mcp_tools.TOOLS_BY_NAME["status"]
mcp_tools.TOOLS_BY_NAME["status"] = type(status)(**{**status.__dict__, "run": broken})
sys.exit(mcp.main(sys.argv[1:]))
"""


def test_stdout_stays_clean_while_others_write_to_it_and_faults_are_internal_errors(tmp_path):
    with McpServer(tmp_path / "s.db", "--base-url", "http://127.0.0.1:9", "--model", "m", code=NOISY) as server:
        server.initialize()
        for n in range(3):
            server.value("remember", {"content": f"turn {n}"})
        assert server.value("dream")["consolidation"]["episodes_processed"] == 3
        answer = server.request("tools/call", {"name": "status", "arguments": {}})
        assert answer["error"]["code"] == -32603 and "a fault of the server" in answer["error"]["message"]
        assert server.request("ping")["result"] == {}
        assert server.close() == 0
    assert server.garbage == []
    noise = server.stderr.decode()
    assert all(text in noise for text in ("print from the provider", "os.write to fd 1", "puts from C"))


# -- several servers on one store ----------------------------------------------------------------------

def test_two_writers_and_a_reader_on_one_store_keep_every_acknowledged_write(tmp_path):
    path = tmp_path / "shared.db"
    kovra.Kovra(str(path)).close()
    writing = threading.Event()

    def write(name):
        with McpServer(path, "--session", name) as server:
            server.initialize()
            return {server.value("remember", {"content": f"{name} note {n}"})["id"]: f"{name} note {n}"
                    for n in range(40)}

    def read():
        with McpServer(path, "--read-only") as server:
            server.initialize()
            recalls = 0
            while writing.is_set() or recalls == 0:
                server.value("recall", {"query": "note"})
                recalls += 1
            return recalls

    writing.set()
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        reader = pool.submit(read)
        writers = [pool.submit(write, name) for name in ("alpha", "beta")]
        written = {i: text for writer in writers for i, text in writer.result().items()}
        writing.clear()
        assert reader.result() > 0
    assert len(written) == 80
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        assert {i: store.get_episode(i).content for i in written} == written
