"""What a natural-language query puts first: every kind on one scale, what is true now above what was,
bounds that hold in every channel, and the turn next to the one the words found."""
import pytest

import kovra
from kovra_tools import mcp_tools

T = 1_700_000_000
PADS = [f"unrelated chatter number {i} about the weather and lunch" for i in range(20)]


def turns(store, texts, session="s", start=T, **fields):
    return store.store_episodes([kovra.PyNewEpisode(text, "user", session, start + i, **fields)
                                 for i, text in enumerate(texts)])


def ask(store, text, n=10, **arguments):
    return store.query(kovra.PyQuery(text, n, match="any", reinforce=False, **arguments))


# -- one scale ---------------------------------------------------------------------------------

@pytest.mark.parametrize("pads", [0, 3, 10, 1000])
def test_knowledge_matching_every_word_leads_however_many_turns_the_store_holds(pads):
    store = kovra.Kovra.in_memory()
    turns(store, ["I work at Acme", "Where do I work?", "see you"] + [f"pad {i}" for i in range(pads)])
    store.add_knowledge("maya works at Globex")
    store.add_knowledge("ben works at Initech")
    first = ask(store, "where does maya work")[0]
    assert (first.content, first.bm25_score) == ("maya works at Globex", 1.0)


def test_a_kind_that_matches_nothing_leaves_every_score_as_it_was():
    alone, beside = kovra.Kovra.in_memory(), kovra.Kovra.in_memory()
    for store in (alone, beside):
        turns(store, ["I work at Acme", "Where do I work?", "Acme pays well"] + PADS)
    beside.add_knowledge("the cat sleeps on the sofa")
    shown = [[(h.content, h.score, h.bm25_score) for h in ask(store, "where do I work at Acme", now=T)]
             for store in (alone, beside)]
    assert shown[0] == shown[1]


# -- what is true now ---------------------------------------------------------------------------

class Node:
    def __init__(self, content, source):
        self.content, self.node_type, self.confidence = content, "fact", 0.9
        self.source_episodes, self.embedding = [source], None


class MovedProvider:
    """A turn saying where Maya lives or moved gives the knowledge "maya lives in <city>"; two such
    nodes contradict each other."""

    def extract_knowledge(self, episodes):
        return [Node("maya lives in " + e.content.split()[-1], e.id) for e in episodes if "maya" in e.content]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return a.content != b.content


@pytest.fixture(scope="module", params=[True, False], ids=["resolved", "unresolved"])
def moved(request):
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(MovedProvider(), resolve_contradictions=request.param)
    turns(store, ["maya lives in Lisbon"] + PADS)  # a batch consolidates from three turns on
    while store.consolidate().episodes_processed:
        pass
    turns(store, ["maya moved to Porto", "see you", "bye"], start=T + 100)
    while store.consolidate().episodes_processed:
        pass
    return request.param, store


def test_a_turn_whose_knowledge_was_superseded_is_stale_and_ranks_below_the_current_fact(moved):
    resolved, store = moved
    hits = ask(store, "where does maya live", include_superseded=True, now=T + 200)
    stale = {h.content: h.stale for h in hits}
    # Still found (it is history), marked stale only once something replaced what it said.
    assert stale["maya lives in Lisbon"] is resolved  # the turn and the superseded node alike
    assert not stale["maya moved to Porto"] and not stale["maya lives in Porto"]
    if resolved:
        assert hits[0].content == "maya lives in Porto" and hits[0].node_type == "semantic"
        assert all(h.stale for h in hits if "Lisbon" in h.content)
    else:
        assert not any(h.stale for h in hits)


class TwoClaimsProvider(MovedProvider):
    """A turn naming Maya's city and her tea gives two claims; only the homes contradict."""

    def extract_knowledge(self, episodes):
        nodes = super().extract_knowledge(e for e in episodes if "tea" not in e.content)
        for e in episodes:
            if "tea" in e.content:
                nodes += [Node("maya lives in Lisbon", e.id), Node("maya drinks green tea", e.id)]
        return nodes

    def detect_contradiction(self, a, b):
        return "lives" in a.content and "lives" in b.content and a.content != b.content


def test_a_turn_with_one_claim_still_current_is_not_stale():
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(TwoClaimsProvider(), resolve_contradictions=True)
    turns(store, ["maya lives in Lisbon and drinks green tea"] + PADS)
    turns(store, ["maya moved to Porto", "see you", "bye"], start=T + 100)
    store.consolidate_all()
    hits = {h.content: h.stale for h in ask(store, "maya lisbon tea", include_superseded=True, now=T + 200)}
    assert hits["maya lives in Lisbon"] is True  # the superseded claim itself
    assert hits["maya lives in Lisbon and drinks green tea"] is False  # its tea is still true


def test_a_result_carries_what_loading_it_read(moved):
    _, store = moved
    for hit in ask(store, "where does maya live"):
        if hit.node_type == "episode":
            assert (hit.session_id, hit.confidence, hit.knowledge_type) == ("s", None, None)
        else:
            assert (hit.session_id, hit.confidence, hit.knowledge_type) == (None, pytest.approx(0.9), "fact")


# -- bounds --------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_sessions():
    # Session "a" is nearer to the query's vector and more recent: unbounded, it fills every place.
    store = kovra.Kovra.in_memory()
    turns(store, [f"note {i} of b" for i in range(6)], session="b", start=T, embedding=[0.6, 0.8])
    turns(store, [f"note {i} of a" for i in range(6)], session="a", start=T + 100, embedding=[1.0, 0.0])
    store.add_knowledge("a note everyone knows")
    return store


@pytest.mark.parametrize("bounds", [{"session_id": "b"}, {"until": T + 5}, {"since": T - 1, "until": T + 50}],
                         ids=["session", "until", "since-until"])
@pytest.mark.parametrize("match", ["all", "any"])
@pytest.mark.parametrize("text", ["note", "unsaid"])
def test_a_bounded_query_is_filled_from_inside_its_bounds_in_every_channel(two_sessions, bounds, match, text):
    # "note" finds every turn by its words; "unsaid" none, leaving the vector channel alone.
    hits = two_sessions.query(kovra.PyQuery(text, 4, match=match, embedding=[1.0, 0.0], reinforce=False, **bounds))
    assert len(hits) == 4
    assert all(h.node_type == "episode" and h.content.endswith(" of b") for h in hits)


def test_the_recall_tool_answers_from_inside_its_bounds(two_sessions):
    memory = mcp_tools.Memory(two_sessions, "mcp", read_only=True)
    two_sessions.set_embedder(lambda texts: [[1.0, 0.0] for _ in texts])
    try:
        found = mcp_tools.recall(memory, {"query": "something else", "session_id": "b", "max_results": 3}, None)
    finally:
        two_sessions.set_embedder(None)
    assert [(m["session_id"], m["kind"]) for m in found["memories"]] == [("b", "episode")] * 3


# -- conversation context --------------------------------------------------------------------------

def test_the_turn_after_the_one_a_question_names_is_found_with_it():
    store = kovra.Kovra.in_memory()
    turns(store, PADS[:8] + ["Which colour did you pick for the new bike?", "The blue one, with a basket."]
          + PADS[8:], session="chat")
    found = [h.content for h in ask(store, "what colour bike did I pick", 5, now=T + 100)]
    assert "The blue one, with a basket." in found
    # The designed default still wants every word.
    assert "The blue one, with a basket." not in [
        h.content for h in store.query(kovra.PyQuery("colour bike", 5, reinforce=False))]
