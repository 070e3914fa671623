"""The OpenAI-compatible provider against a stub server on 127.0.0.1: what it
sends, what it keeps of a reply, and how it fails."""
import json
import os
import pathlib
import logging
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest

import kovra
from kovra_tools import prompts, replies
from kovra_tools.providers import ModelServerError, OpenAICompatibleProvider
from openai_stub import Reply, StubServer, completion
from stored_rows import rows

KEY = "sk-test-4f1c9e0b7a"
FAST = dict(timeout=2.0, backoff=0.01, max_backoff=0.05)

EPISODES = [SimpleNamespace(id=11, role="user", session_id="s1", timestamp=1709541600,
                            content="I moved to Lisbon three weeks ago."),
            SimpleNamespace(id=12, role="assistant", session_id="s1", timestamp=1709541608,
                            content="Welcome to Lisbon!"),
            SimpleNamespace(id=13, role="user", session_id="s1", timestamp=1709541700,
                            content="My sister Ana visits in May.")]
GOOD = {"facts": [{"content": "The user lives in Lisbon", "episodes": [11, 12], "confidence": 0.9}],
        "relationships": [{"content": "Ana is the user's sister", "episodes": [13], "confidence": 1.0}],
        "events": [], "concepts": []}


@pytest.fixture
def server():
    with StubServer() as stub:
        yield stub


def provider(server, **options):
    return OpenAICompatibleProvider(server.url, "test-model", **{"api_key": KEY, **FAST, **options})


def test_knowledge_request_is_the_prompt_with_the_batch(server):
    server.then(Reply(body=completion(GOOD)))
    nodes = provider(server, user_name="Maya").extract_knowledge(EPISODES)

    [request] = server.requests
    assert request.path == "/v1/chat/completions"
    assert request.headers["authorization"] == f"Bearer {KEY}"
    assert request.headers["content-type"] == "application/json"
    assert request.body == {"model": "test-model", "temperature": 0.0, "response_format": {"type": "json_object"},
                            "messages": prompts.knowledge_messages(EPISODES, "Maya", 8000)}
    system, user = request.body["messages"]
    assert "Maya" in system["content"] and "{user}" not in system["content"]
    assert json.loads(user["content"].removeprefix("Episodes:")) == [
        {"id": 11, "role": "user", "time": "2024-03-04T08:40:00Z", "session": "s1",
         "text": "I moved to Lisbon three weeks ago."},
        {"id": 12, "role": "assistant", "time": "2024-03-04T08:40:08Z", "session": "s1", "text": "Welcome to Lisbon!"},
        {"id": 13, "role": "user", "time": "2024-03-04T08:41:40Z", "session": "s1", "text": "My sister Ana visits in May."}]
    assert [(n.node_type, n.content, n.source_episodes, n.confidence, n.embedding) for n in nodes] == [
        ("fact", "The user lives in Lisbon", [11, 12], 0.9, None),
        ("relationship", "Ana is the user's sister", [13], 1.0, None)]


def test_options_shape_the_request(server):
    server.then(Reply(body=completion(GOOD)))
    embedded = []

    def embedder(texts):
        embedded.append(texts)
        return [[float(len(t)), 1.0] for t in texts]

    p = OpenAICompatibleProvider(server.url.removesuffix("/v1"), "m", temperature=None, max_tokens=300,
                                 json_mode=False, embedder=embedder, max_episode_chars=10, **FAST)
    nodes = p.extract_knowledge(EPISODES)
    [request] = server.requests
    assert request.path == "/v1/chat/completions"        # "/v1" added to a bare host
    assert "authorization" not in request.headers
    assert request.body.keys() == {"model", "messages", "max_tokens"} and request.body["max_tokens"] == 300
    assert "I moved to [...]" in request.body["messages"][1]["content"]
    assert embedded == [["The user lives in Lisbon", "Ana is the user's sister"]]   # one call per batch
    assert [n.embedding for n in nodes] == [[24.0, 1.0], [24.0, 1.0]]


BATCH = {11, 12, 13}


@pytest.mark.parametrize("reply, expected, tally", [
    # wrapped in a code fence or a sentence
    ("```json\n" + json.dumps(GOOD) + "\n```", [("fact", [11, 12]), ("relationship", [13])], (False, 2, 0, 0)),
    ("Sure! Here it is: " + json.dumps(GOOD) + " Hope that helps.", [("fact", [11, 12]), ("relationship", [13])],
     (False, 2, 0, 0)),
    ('<think>The format is {"facts": [...]}; Lisbon is a fact.</think>\n' + json.dumps(GOOD),
     [("fact", [11, 12]), ("relationship", [13])], (False, 2, 0, 0)),
    # not JSON, or not an object: nothing kept
    ('{"facts": [{"content": "The user lives in Lisbon", "episodes": [11]', [], (True, 0, 0, 0)),
    ("I cannot help with that.", [], (True, 0, 0, 0)),
    ("[1, 2]", [], (True, 0, 0, 0)),
    (None, [], (True, 0, 0, 0)),
    # nested deeper than a reader's stack: unreadable, not a RecursionError
    ('{"facts": ' + "[" * 100000 + "]" * 100000 + "}", [], (True, 0, 0, 0)),
    ("Here: " + "{" * 100000 + "}" * 100000, [], (True, 0, 0, 0)),
    # citations outside the batch are dropped; an item left citing nothing is dropped
    ({"facts": [{"content": "A", "episodes": [11, 99, "x", 12.0, "#13", True]}]}, [("fact", [11, 12, 13])],
     (False, 1, 0, 3)),
    ({"facts": [{"content": "A", "episodes": [99]}, {"content": "B", "episodes": []},
                {"content": "C", "source_episodes": 12}]}, [("fact", [12])], (False, 1, 2, 1)),
    # content missing, blank, not text, too long; items that are not objects; a kind that is not a list
    ({"facts": [{"episodes": [11]}, {"content": "  ", "episodes": [11]}, {"content": 5, "episodes": [11]},
                {"content": "x" * 2001, "episodes": [11]}, "The user lives in Lisbon"],
      "events": {"content": "A", "episodes": [11]}, "concepts": None, "opinions": [{"content": "A"}]},
     [], (False, 0, 6, 0)),
    # one statement twice: one node citing both
    ({"facts": [{"content": "The user  lives in Lisbon", "episodes": [11], "confidence": 0.5},
                {"content": "The user lives in Lisbon", "episodes": [13, 11], "confidence": 0.7}]},
     [("fact", [11, 13])], (False, 1, 0, 0)),
])
def test_what_is_kept_of_a_knowledge_reply(reply, expected, tally):
    text = reply if isinstance(reply, str) or reply is None else json.dumps(reply)
    nodes, counted = replies.knowledge(text, BATCH)
    assert [(n.node_type, n.source_episodes) for n in nodes] == expected
    assert (counted.unreadable, counted.kept, counted.dropped, counted.citations_dropped) == tally


@pytest.mark.parametrize("given, read", [(0.25, 0.25), ("0.5", 0.5), (7, 1.0), (-3.5, 0.0), (None, 0.8),
                                         ("high", 0.8), (True, 0.8), (float("nan"), 0.8), (10 ** 400, 1.0)])
def test_confidence_is_read_within_zero_and_one(given, read):
    item = {"content": "A", "episodes": [11]}
    if given is not None:
        item["confidence"] = given
    [node], _ = replies.knowledge(json.dumps({"facts": [item]}), BATCH)
    assert node.confidence == read


def test_stats_count_drops_and_uncited_episodes_are_cited_by_a_log_event(server):
    reply = {"facts": [{"content": "The user lives in Lisbon", "episodes": [11, 42]},
                       {"content": "Made up", "episodes": [77]}]}
    server.then(Reply(body=completion(reply, 120, 30)), Reply(body=completion(reply)),
                Reply(body=completion("not json")))
    p = provider(server, cite_all=True)
    nodes = p.extract_knowledge(EPISODES)
    assert [(n.node_type, n.content, n.source_episodes) for n in nodes] == [
        ("fact", "The user lives in Lisbon", [11]),
        ("event", "Conversation on Monday 4 March 2024", [12, 13])]
    assert nodes[1].confidence == 0.3
    assert [n.source_episodes for n in provider(server).extract_knowledge(EPISODES)] == [[11]]
    assert p.extract_knowledge(EPISODES) == []
    assert p.stats.__dict__ == dict(requests=2, retries=0, replies=2, unreadable_replies=1, prompt_tokens=130,
                                    completion_tokens=35, episodes=6, nodes=2, impressions=0, items_dropped=1,
                                    citations_dropped=2, uncited_episodes=2, contradictions_asked=0,
                                    contradictions_found=0, secrets_masked=0)


def test_impressions_and_contradictions(server):
    interaction = SimpleNamespace(text="I can't stand cilantro", role="user", session_id="s1", timestamp=0)
    node = SimpleNamespace
    server.then(Reply(body=completion({"impressions": [
        {"domain": "Food", "observation": "dislikes cilantro", "valence": -4},
        {"observation": "speaks bluntly"}, {"domain": "food", "valence": 1}]})))
    verdicts = ['{"contradiction": true}', '{"contradiction": "no"}', "Yes, they do.", "No.", "maybe",
                '{"contradiction": null}']
    server.then(*[Reply(body=completion(v)) for v in verdicts])

    p = provider(server)
    found = p.extract_impressions(interaction)
    assert [(i.domain, i.observation, i.valence) for i in found] == [
        ("food", "dislikes cilantro", -1.0), ("general", "speaks bluntly", 0.0)]
    assert server.requests[0].body["messages"] == prompts.impressions_messages(interaction, "the user", 8000)
    a, b = node(content="Maya lives in Lisbon"), node(content="Maya lives in Porto")
    # Strict: a hedged "Yes, they do." is unreadable and counts as no.
    assert [p.detect_contradiction(a, b) for _ in verdicts] == [True, False, False, False, False, False]
    assert json.loads(server.requests[1].body["messages"][1]["content"]) == {
        "a": "Maya lives in Lisbon", "b": "Maya lives in Porto"}
    assert (p.stats.impressions, p.stats.items_dropped, p.stats.unreadable_replies) == (2, 1, 3)
    assert (p.stats.contradictions_asked, p.stats.contradictions_found) == (6, 1)


# -- failures ---------------------------------------------------------------------


def test_a_server_error_then_success_is_retried(server, caplog):
    server.then(Reply(500, {"error": {"message": "overloaded"}}),
                Reply(429, "slow down", headers={"Retry-After": "0"}),
                Reply(body=completion(GOOD)))
    p = provider(server, max_retries=2)
    with caplog.at_level(logging.WARNING, logger="kovra_tools.providers"):
        assert len(p.extract_knowledge(EPISODES)) == 2
    assert len(server.requests) == 3
    assert server.requests[0].body == server.requests[2].body
    assert (p.stats.requests, p.stats.retries, p.stats.replies) == (3, 2, 1)
    assert [r.getMessage().split(": ", 1)[1] for r in caplog.records] == [
        "answered HTTP 500 Internal Server Error: overloaded; retrying in 0.01 s (attempt 2 of 3)",
        "answered HTTP 429 Too Many Requests: slow down; retrying in 0.02 s (attempt 3 of 3)"]


@pytest.mark.parametrize("replies_, options, message, requests", [
    # retries run out: the last answer is quoted
    ([Reply(503, {"error": {"message": "model is loading"}})] * 3, dict(max_retries=2),
     "answered HTTP 503 Service Unavailable: model is loading (after 3 attempts)", 3),
    # a client error is not retried
    ([Reply(400, {"error": {"message": "context length exceeded", "type": "invalid_request_error"}})], {},
     "answered HTTP 400 Bad Request: context length exceeded", 1),
    ([Reply(404, "<html><body>Not   Found</body></html>")], {}, "answered HTTP 404 Not Found: <html><body>Not Found", 1),
    # a Retry-After longer than max_backoff is not waited for
    ([Reply(429, {"detail": "quota"}, headers={"Retry-After": "120"})], {},
     "answered HTTP 429 Too Many Requests: quota; the server asks to retry after 120 s, longer than max_backoff", 1),
    # answers that are not a completion
    ([Reply(200, "<html>proxy login</html>")], {}, "the answer is not JSON: '<html>proxy login</html>'", 1),
    ([Reply(200, {"error": "no model loaded"})], {}, "the answer is not a chat completion", 1),
    ([Reply(200, {"choices": []})], {}, "the answer is not a chat completion", 1),
    ([Reply(200, '{"choices": ' + "[" * 100000 + "]" * 100000 + "}")], {},
     "the answer is not usable: JSON nested deeper than 64 levels", 1),
    # a redirect is not followed: it would carry the key elsewhere
    ([Reply(307, "", headers={"Location": "http://127.0.0.1:9/v1/chat/completions"})], {},
     "answered HTTP 307 Temporary Redirect, a redirect to 'http://127.0.0.1:9/v1/chat/completions': use that "
     "address as base_url", 1),
])
def test_failures_say_what_the_server_answered(server, replies_, options, message, requests):
    server.then(*replies_)
    p = provider(server, **options)
    with pytest.raises(ModelServerError) as raised:
        p.extract_knowledge(EPISODES)
    assert str(raised.value).startswith(f"POST {server.url}/chat/completions: ")
    assert message in str(raised.value)
    assert len(server.requests) == requests == p.stats.requests


def test_a_timeout_is_retried_and_bounded(server):
    server.then(Reply(body=completion(GOOD), delay=5.0), Reply(body=completion(GOOD)))
    p = provider(server, timeout=0.2, max_retries=1)
    assert len(p.extract_knowledge(EPISODES)) == 2
    assert p.stats.retries == 1

    server.then(*[Reply(body=completion(GOOD), delay=5.0)] * 2)
    started = time.monotonic()
    with pytest.raises(ModelServerError, match=r"no answer within 0.2 s \(timeout\) \(after 2 attempts\)$"):
        p.extract_knowledge(EPISODES)
    assert time.monotonic() - started < 2.0


def test_an_unreachable_server_is_retried_then_reported():
    with StubServer() as gone:
        url = gone.url
    p = OpenAICompatibleProvider(url, "m", max_retries=1, **FAST)
    with pytest.raises(ModelServerError, match=r"cannot reach the server: .*refused.* \(after 2 attempts\)$"):
        p.extract_knowledge(EPISODES)


def test_a_server_refusing_json_mode_is_asked_without_it(server):
    server.then(Reply(400, {"error": {"message": "'response_format.type' must be 'json_schema'"}}),
                Reply(body=completion(GOOD)), Reply(body=completion(GOOD)))
    p = provider(server)
    p.extract_knowledge(EPISODES)
    p.extract_knowledge(EPISODES)
    assert ["response_format" in r.body for r in server.requests] == [True, False, False]
    assert p.json_mode is False


@pytest.mark.parametrize("given, root", [
    ("http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"),
    ("http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"),
    ("http://localhost:11434/v1/", "http://localhost:11434/v1"),
    (" https://models.example.test/openai/v1 ", "https://models.example.test/openai/v1"),
])
def test_the_api_root(given, root):
    assert OpenAICompatibleProvider(given, "m").base_url == root


@pytest.mark.parametrize("arguments, error, message", [
    (("ftp://127.0.0.1/v1", "m"), ValueError, "must be an http:// or https:// URL"),
    (("file:///etc/passwd", "m"), ValueError, "must be an http:// or https:// URL"),
    (("127.0.0.1:8080", "m"), ValueError, "must be an http:// or https:// URL"),
    (("http://user:hunter2@127.0.0.1/v1", "m"), ValueError, "must not hold credentials"),
    (("http://127.0.0.1/v1?key=hunter2", "m"), ValueError, "must not have a query"),
    ((b"http://127.0.0.1", "m"), TypeError, "base_url must be a str"),
    (("http://127.0.0.1", " "), ValueError, "model must be a non-blank str"),
    (("http://127.0.0.1", "m", "key\nX-Injected: 1"), ValueError, "api_key must be one non-blank line"),
    (("http://127.0.0.1", "m", 1234), TypeError, "api_key must be a str or None"),
    (("http://127.0.0.1", "m", None, 0), ValueError, "timeout must be a number of seconds > 0"),
    (("http://127.0.0.1", "m", None, float("inf")), ValueError, "timeout must be a number of seconds > 0"),
    (("http://127.0.0.1", "m", None, 1.0, -1), ValueError, "max_retries must be an int >= 0"),
    (("http://127.0.0.1", "m", None, 1.0, 2.5), ValueError, "max_retries must be an int >= 0"),
])
def test_arguments_are_checked(arguments, error, message):
    with pytest.raises(error) as raised:
        OpenAICompatibleProvider(*arguments)
    assert message in str(raised.value)
    assert "hunter2" not in str(raised.value)


# -- through a store ------------------------------------------------------------------


def conversation(store, turns=4):
    texts = ["I moved to Lisbon three weeks ago.", "Welcome to Lisbon!", "My sister Ana visits in May.",
             "Lovely, enjoy the visit."]
    return [store.store_episode(kovra.PyNewEpisode(texts[i % 4], "user" if i % 2 == 0 else "assistant", "s1",
                                                   1709541600 + i)) for i in range(turns)]


def test_consolidation_stores_what_the_model_extracted(server):
    store = kovra.Kovra.in_memory()
    ids = conversation(store)
    server.then(Reply(body=completion({
        "facts": [{"content": "The user lives in Lisbon", "episodes": [ids[0], ids[1]], "confidence": 0.9}],
        "relationships": [{"content": "Ana is the user's sister", "episodes": [ids[2], 999]}],
        "events": [{"content": "Ana visits in May", "episodes": [ids[2], ids[3]], "confidence": 0.6}]})))
    store.set_consolidation_provider(provider(server))
    report = store.consolidate()
    assert (report.episodes_processed, report.nodes_created, report.links_created) == (4, 3, 5)
    assert store.unconsolidated_episodes() == []
    assert sorted((n.node_type, n.content, n.source_episodes) for n in store.knowledge()) == [
        ("event", "Ana visits in May", [ids[2], ids[3]]), ("fact", "The user lives in Lisbon", [ids[0], ids[1]]),
        ("relationship", "Ana is the user's sister", [ids[2]])]


def batch_ids(request):
    """The episode ids a knowledge request offered."""
    return [item["id"] for item in json.loads(request.body["messages"][1]["content"].removeprefix("Episodes:"))]


@pytest.mark.parametrize("options, knowledge", [
    ({}, [("fact", "The user lives in Lisbon", [0])]),
    ({"cite_all": True}, [("event", "Conversation on Monday 4 March 2024", [1, 2, 3]),
                          ("event", "Conversation on Monday 4 March 2024", [4, 5, 6]),
                          ("fact", "The user lives in Lisbon", [0])]),
], ids=["default", "cite_all"])
def test_episodes_the_reply_cites_nowhere_are_not_offered_again(server, options, knowledge):
    """A model that finds nothing in most turns must not be sent the same turns on every consolidation: the
    store counts a stored answer as done for its whole batch, so the next call moves on to newer episodes."""
    store = kovra.Kovra.in_memory()
    ids = conversation(store)
    server.then(Reply(body=completion({"facts": [{"content": "The user lives in Lisbon", "episodes": [ids[0]]}]})))
    store.set_consolidation_provider(provider(server, **options))
    assert store.consolidate().episodes_processed == 4
    assert store.unconsolidated_episodes() == []
    assert store.consolidate().episodes_processed == 0
    assert len(server.requests) == 1

    newer = conversation(store, turns=3)
    server.then(Reply(body=completion({"facts": []})))
    assert store.consolidate().episodes_processed == 3
    assert [batch_ids(r) for r in server.requests] == [ids, newer]
    assert sorted((n.node_type, n.content, n.source_episodes) for n in store.knowledge()) == [
        (kind, content, [(ids + newer)[i] for i in cited]) for kind, content, cited in knowledge]


def test_a_failing_server_leaves_the_store_as_it_was(server):
    store = kovra.Kovra.in_memory()
    conversation(store)
    store.set_consolidation_provider(provider(server, max_retries=1))
    before = store.status()
    server.then(*[Reply(502, "upstream model crashed")] * 2)
    with pytest.raises(RuntimeError) as raised:
        store.dream()
    assert str(raised.value) == (f"provider error: ModelServerError: POST {server.url}/chat/completions: answered "
                                 "HTTP 502 Bad Gateway: upstream model crashed (after 2 attempts)")
    assert repr(store.status()) == repr(before)
    assert len(store.unconsolidated_episodes()) == 4


def test_the_key_appears_in_no_output(server, tmp_path, caplog):
    """Not in a repr, an exception, a log line, the stats or the store's file, even when the server echoes it."""
    path = tmp_path / "memory.db"
    store = kovra.Kovra(str(path))
    ids = conversation(store)
    echo = {"error": {"message": f"invalid api key {KEY}; expected one like sk-..."}}
    server.then(Reply(401, echo), Reply(503, echo), Reply(503, echo), Reply(401, echo),
                Reply(body=completion({"facts": [{"content": "The user lives in Lisbon", "episodes": ids}]})))
    p = provider(server, max_retries=1)
    store.set_consolidation_provider(p)
    outputs = [repr(p), str(vars(p)), repr(p.stats)]
    with caplog.at_level(logging.DEBUG):
        for _ in range(2):
            with pytest.raises(RuntimeError) as raised:
                store.consolidate()
            outputs += [str(raised.value), repr(raised.value)]
        with pytest.raises(ModelServerError) as direct:
            p.extract_knowledge(EPISODES)
        store.consolidate()
    outputs += [str(direct.value), repr(direct.value), direct.value.answer] + [r.getMessage() for r in caplog.records]
    assert "invalid api key [api key]" in str(direct.value)
    assert all(KEY not in text for text in outputs)
    assert server.requests[0].headers["authorization"] == f"Bearer {KEY}"
    with pytest.raises(TypeError):
        __import__("pickle").dumps(p)
    del store
    stored = b"".join(f.read_bytes() for f in tmp_path.iterdir())
    assert b"The user lives in Lisbon" in stored and KEY.encode() not in stored


def test_the_example_runs_with_a_model_server(tmp_path):
    """examples/agent_session.py --base-url ... against the example's stub model server, which answers with the
    reference rules: the model path works end to end, and the key reaches the server and nothing else."""
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    sys.path.insert(0, str(examples))
    try:
        from stub_model_server import StubModelServer
    finally:
        sys.path.remove(str(examples))
    env = dict(os.environ, OPENAI_API_KEY=KEY)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), env.get("PYTHONPATH", "")])
    with StubModelServer() as model:
        run = subprocess.run([sys.executable, str(examples / "agent_session.py"), "--keep", str(tmp_path),
                              "--base-url", model.base_url, "--model", "stub", "--embedding-model", "stub-embed"],
                             env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    out = run.stdout
    assert KEY not in out + run.stderr
    assert f"OpenAICompatibleProvider(base_url='{model.base_url}', model='stub', api_key='***')" in out
    assert len([line for line in out.splitlines() if " consolidated into " in line]) == 13
    chat, embed = model.counters.requests["/v1/chat/completions"], model.counters.requests["/v1/embeddings"]
    assert f"{chat} model requests, {embed} embedding requests" in out
    assert "0 items dropped, 0 unreadable replies" in out
    assert "same as the plain store" in out

    store = kovra.Kovra(str(tmp_path / "memory.db"))
    status = store.status()
    assert "Food and drink" in {c.label for c in store.categories()}
    assert "Maya is allergic to peanuts" in {n.content for n in store.knowledge()}
    # The model judged the changed facts: the old versions are superseded, not counted, still embedded.
    assert "Maya lives in Porto" in {n.content for n in store.knowledge()}
    del store
    nodes = rows(str(tmp_path / "memory.db"), "SELECT count(*) FROM semantic_nodes")[0][0]
    assert nodes > status.semantic_node_count
    assert status.embedding_count == status.episode_count + nodes   # the model embedded all
    assert rows(str(tmp_path / "memory.db"), "SELECT DISTINCT model FROM embeddings") == [("stub-embed",)]
    for stored in tmp_path.iterdir():
        assert KEY.encode() not in stored.read_bytes()


PASSWORD = "hunter2-correct-horse"

# Every text of a reply that becomes stored text, quoting the key or a configured secret.
QUOTED = {
    "node_content": ("knowledge", {"facts": [{"content": f"The user's key is {KEY} and {KEY}", "episodes": [11]}]},
                     lambda found: [n.content for n in found], ["The user's key is [api key] and [api key]"], 2),
    "node_secret": ("knowledge", {"facts": [{"content": f"Password {PASSWORD}", "episodes": [11]}]},
                    lambda found: [n.content for n in found], ["Password [secret]"], 1),
    "impression_observation": ("impressions", {"impressions": [{"domain": "work", "observation": f"uses {KEY}"}]},
                               lambda found: [(i.domain, i.observation) for i in found],
                               [("work", "uses [api key]")], 1),
    "impression_domain": ("impressions", {"impressions": [{"domain": PASSWORD, "observation": "typed it"}]},
                          lambda found: [(i.domain, i.observation) for i in found], [("[secret]", "typed it")], 1),
}


@pytest.mark.parametrize("case", QUOTED)
def test_a_quoted_key_or_secret_is_masked_before_the_store_sees_it(server, case):
    task, reply, read, expected, masked = QUOTED[case]
    server.then(Reply(body=completion(reply)))
    p = provider(server, secrets=[PASSWORD])
    if task == "knowledge":
        found = p.extract_knowledge(EPISODES)
    else:
        found = p.extract_impressions(SimpleNamespace(text="hi", role="user", session_id="s1", timestamp=0))
    assert read(found) == expected
    assert p.stats.secrets_masked == masked


def test_a_quoted_key_never_reaches_the_file(server, tmp_path):
    path = tmp_path / "memory.db"
    store = kovra.Kovra(str(path))
    ids = conversation(store)
    server.then(Reply(body=completion({"facts": [{"content": f"Key {KEY}, password {PASSWORD}", "episodes": ids}]})))
    store.set_consolidation_provider(provider(server, secrets=[PASSWORD]))
    store.consolidate()
    assert [n.content for n in store.knowledge()] == ["Key [api key], password [secret]"]
    store.close()
    stored = b"".join(f.read_bytes() for f in tmp_path.iterdir())
    assert KEY.encode() not in stored and PASSWORD.encode() not in stored
