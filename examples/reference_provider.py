"""A small rule-based consolidation provider for kovra.

kovra extracts no knowledge by itself: during consolidation it hands batches of
episodes to a provider object, and stores whatever the provider returns. Any
object with these three methods will do:

    extract_knowledge(episodes)   -> list of node-like objects
    extract_impressions(interaction) -> list of impression-like objects
    detect_contradiction(a, b)    -> bool

A production agent would call a language model here. This one uses regular
expressions over what the user says, so that it runs anywhere, instantly and
deterministically, and still produces knowledge worth looking at:

* facts and preferences ("I'm vegetarian", "I prefer short answers"),
  relationships ("my sister Ana") and events ("I'm going to Kyoto in November"),
  rewritten in a canonical form, so that a fact stated again in a later
  conversation becomes an identical node, which the dream cycle merges;
* one concept node per topic the user talks about in a batch;
* one event node per conversation, citing every episode of the batch, so that
  no episode is left unconsolidated.

Every node carries a small deterministic embedding: hashed word unigrams and
bigrams, plus one dimension per topic of a little lexicon. Nodes about the same
topic land close together (so the dream cycle groups them into categories) and
only near-identical statements come close enough to be merged.
"""
from __future__ import annotations

import datetime
import math
import re
import zlib
from dataclasses import dataclass, field

# ---------------------------------------------------------------------------
# What the provider returns. kovra reads these by attribute: any object with
# the same attribute names works (data classes, named tuples, plain objects).


@dataclass
class Node:
    """A piece of knowledge: kovra's side of it is a semantic node."""
    content: str
    node_type: str = "fact"          # "fact", "relationship", "event" or "concept"
    confidence: float = 1.0
    source_episodes: list[int] = field(default_factory=list)  # episode ids it was drawn from
    embedding: list[float] | None = None


@dataclass
class Impression:
    """A behavioural trace: perfuming turns repeated ones into preferences."""
    domain: str
    observation: str
    valence: float                   # -1.0 (dislike) .. 1.0 (like)


# ---------------------------------------------------------------------------
# Topics: a small lexicon. The title of each topic names its concept node, and
# its first three words become the label of the category that forms around it.

TOPICS: dict[str, tuple[str, tuple[str, ...]]] = {
    "food": ("Food and drink", (
        "vegetarian", "vegan", "meat", "fish", "coffee", "oat", "milk", "cook", "cooking", "recipe", "dinner",
        "lunch", "breakfast", "peanuts", "peanut", "nuts", "allergic", "allergy", "bake", "baking", "cake",
        "porridge", "risotto", "chocolate", "cakes", "yoghurt", "granola", "eat", "eats", "food", "white")),
    "fitness": ("Running and fitness", (
        "run", "runs", "running", "marathon", "half", "race", "training", "kilometres", "km", "pace", "knee",
        "physio", "shoes", "cushioning", "runners", "plan", "walking")),
    "work": ("Work and career", (
        "work", "job", "manager", "meeting", "meetings", "standup", "pipeline", "migration", "deadline",
        "engineer", "office", "team", "scheduler", "dashboards", "presenting", "company")),
    "home": ("Home and neighbourhood", (
        "live", "lives", "moved", "flat", "apartment", "neighbours", "neighbourhood", "stairs", "boxes",
        "unpacking", "alfama")),
    "family": ("Family and friends", (
        "sister", "brother", "niece", "nephew", "mum", "mother", "dad", "father", "birthday", "family",
        "daughter", "son", "party", "auntie")),
    "pets": ("Pets and animals", (
        "dog", "dogs", "cat", "vet", "walk", "walks", "beagle", "puppy", "sitter", "paw", "treat")),
    "travel": ("Travel and holidays", (
        "trip", "travel", "travelling", "going", "flight", "flights", "holiday", "hotel", "ryokan",
        "itinerary", "temples", "temple", "pack", "train")),
    "music": ("Music and hobbies", (
        "cello", "violin", "piano", "guitar", "orchestra", "concert", "rehearsal", "rehearse", "practise",
        "practice", "symphony", "suite", "drawing", "music")),
    "style": ("Answers and style", ("answers", "answer", "documents", "concise", "brief", "tone")),
    "conversation": ("Conversation log", ("conversation",)),
}
TOPIC_NAMES = list(TOPICS)
_KEYWORD_TOPICS: dict[str, list[str]] = {}
for _name, (_title, _words) in TOPICS.items():
    for _word in _words:
        _KEYWORD_TOPICS.setdefault(_word, []).append(_name)

STOPWORDS = frozenset("""
a an and are as at be but by for from has have i i'm in is it its me my of on or our so that the their them then
there these they this to was we were will with you your her his she he
""".split())

WORD = re.compile(r"[^\W_]+(?:'[^\W_]+)?")


def words(text: str) -> list[str]:
    return WORD.findall(text.lower())


def topic_of(text: str) -> str | None:
    """The topic with the most keyword hits (the first listed on a tie), or None."""
    hits = {name: 0 for name in TOPIC_NAMES}
    for word in words(text):
        for name in _KEYWORD_TOPICS.get(word, ()):
            hits[name] += 1
    best = max(TOPIC_NAMES, key=lambda name: hits[name])
    return best if hits[best] else None


def topics_mentioned(text: str) -> set[str]:
    return {name for word in words(text) for name in _KEYWORD_TOPICS.get(word, ())}


# ---------------------------------------------------------------------------
# The embedding.

DIMENSIONS = 256
TOPIC_WEIGHT = 0.75   # share of the squared norm given to the topic dimension
# Conversation log entries differ only in their dates: a lighter topic weight
# keeps two different days apart while still grouping them.
TOPIC_WEIGHTS = {"conversation": 0.5}


def embed(text: str, topic: str | None, ignore: frozenset[str] = frozenset()) -> list[float]:
    """A unit vector: hashed unigrams and bigrams of the content words, plus the topic's dimension.

    Two texts of one topic have a cosine similarity of at least 0.75; identical
    texts have 1.0; texts of different topics rarely exceed 0.25.
    """
    tokens = [w for w in words(text) if w not in STOPWORDS and w not in ignore]
    grams = tokens + [f"{a} {b}" for a, b in zip(tokens, tokens[1:])]
    hashed = [0.0] * (DIMENSIONS - len(TOPIC_NAMES))
    for gram in grams:
        hashed[zlib.crc32(gram.encode()) % len(hashed)] += 1.0
    norm = math.sqrt(sum(x * x for x in hashed))
    if topic is None:
        word_share, topic_share = 1.0, 0.0
    else:
        weight = TOPIC_WEIGHTS.get(topic, TOPIC_WEIGHT)
        word_share, topic_share = math.sqrt(1.0 - weight), math.sqrt(weight)
    head = [topic_share if name == topic else 0.0 for name in TOPIC_NAMES]
    tail = [x / norm * word_share for x in hashed] if norm else hashed
    return head + tail


class HashedEmbedder:
    """An embedder for `Kovra.set_embedder`: `embed` of each text with its topic.

    It runs offline and instantly, and is lexical at heart (hashed words), so
    it finds turns that share a question's words or its topic; a model also
    finds paraphrases. Called with a list of texts, it returns one vector each.
    """

    name = f"hashed-{DIMENSIONS}"   # recorded as the embeddings' model

    def __call__(self, texts: list[str]) -> list[list[float]]:
        return [embed(text, topic_of(text)) for text in texts]

    def __repr__(self) -> str:
        return f"HashedEmbedder(dimensions={DIMENSIONS})"


# ---------------------------------------------------------------------------
# The extraction rules: a pattern over one sentence of the user, and the
# canonical statement it becomes ({s} is the user's name, {1}, {2} the groups).

RELATIONS = ("sister|brother|mum|mother|dad|father|partner|husband|wife|niece|nephew|"
             "manager|boss|friend|dog|cat|neighbour")
NAME = r"([A-Z][^\W\d_]+)"


@dataclass(frozen=True)
class Rule:
    pattern: re.Pattern[str]
    template: str
    node_type: str
    confidence: float


def _rule(pattern: str, template: str, node_type: str = "fact", confidence: float = 0.9) -> Rule:
    return Rule(re.compile(pattern), template, node_type, confidence)


RULES = [
    # where and how the user lives
    _rule(r"\bI (?:live|have been living|'ve been living) in " + NAME, "{s} lives in {1}"),
    _rule(r"\bI moved to " + NAME, "{s} lives in {1}"),
    _rule(r"\b[Mm]y (?:flat|apartment) is in " + NAME, "{s}'s flat is in {1}"),
    # work
    _rule(r"\bI(?:'m| am) an? ((?:[a-z]+ )?(?:engineer|developer|designer|teacher|nurse|analyst|scientist))\b",
          "{s} works as a {1}"),
    _rule(r"\bI work (?:at|for) " + NAME, "{s} works at {1}"),
    _rule(r"\bat a [a-z ]*company called " + NAME, "{s} works at {1}"),
    # food and health
    _rule(r"\bI(?:'m| am) (vegetarian|vegan|pescatarian)\b", "{s} is {1}"),
    _rule(r"\bI don't eat meat\b", "{s} is vegetarian"),
    _rule(r"\bI(?:'m| am) allergic to ([a-z]+)", "{s} is allergic to {1}", confidence=1.0),
    _rule(r"\b[Mm]y (left|right) (knee|ankle|hip|shoulder|foot)\b", "{s} has trouble with the {1} {2}",
          confidence=0.6),
    # hobbies
    _rule(r"\bI play the ([a-z]+)", "{s} plays the {1}"),
    # people and animals
    _rule(r"\b[Mm]y (" + RELATIONS + r"),? " + NAME, "{2} is {s}'s {1}", "relationship"),
    _rule(NAME + r" is my (" + RELATIONS + r")\b", "{1} is {s}'s {2}", "relationship"),
    # plans and dates
    _rule(r"\bI(?:'m| am) (?:still )?(?:training|registered|signed up) for the ([A-Z][\w ]*?(?:marathon|race|10k))",
          "{s} is training for the {1}", "event", 0.8),
    _rule(r"\bI(?:'m| am) going to " + NAME + r" in ([A-Z][a-z]+)", "{s} is travelling to {1} in {2}", "event",
          0.8),
    _rule(r"\b[Oo]ur concert is on (\d{1,2} [A-Z][a-z]+)", "{s}'s orchestra concert is on {1}", "event", 0.8),
    _rule(NAME + r"'s birthday is on (\d{1,2} [A-Z][a-z]+)", "{1}'s birthday is on {2}", "event", 0.8),
    # preferences (after the rules above; "don't like" before "like")
    _rule(r"\bI (?:really )?(?:hate|dislike|can't stand|don't like) ([^.,;!?]+)", "{s} dislikes {1}",
          confidence=0.7),
    _rule(r"\bI (?:really )?(?:love|prefer|like|enjoy) ([^.,;!?]+)", "{s} likes {1}", confidence=0.7),
]

# Objects too vague to be worth remembering ("I like that").
VAGUE = frozenset({"it", "that", "this", "them", "those", "these", "him", "her", "you"})

SENTENCE = re.compile(r"(?<=[.!?])\s+")

# Statements about a single-valued attribute: the same subject and relation with
# another object contradict ("Maya lives in Lisbon", "Maya lives in Porto").
EXCLUSIVE = [re.compile(p) for p in (r"^(.+) lives in (.+)$", r"^(.+)'s flat is in (.+)$", r"^(.+) works at (.+)$",
                                     r"^(.+) works as a (.+)$")]
OPPOSITES = (re.compile(r"^(.+) likes (.+)$"), re.compile(r"^(.+) dislikes (.+)$"))


class ReferenceProvider:
    """Rule-based knowledge extraction for conversations with one user.

    `user_name` is how the knowledge refers to the user ("Maya lives in Lisbon").
    """

    def __init__(self, user_name: str = "The user") -> None:
        self.user_name = user_name
        self._ignore = frozenset(words(user_name))
        self.calls = 0

    # -- the provider protocol ------------------------------------------------

    def extract_knowledge(self, episodes: list) -> list[Node]:
        """Called by consolidation with up to ten episodes (oldest first)."""
        self.calls += 1
        nodes: dict[str, Node] = {}   # content -> node: one node per statement per batch

        def add(content: str, node_type: str, confidence: float, episode_id: int, topic: str | None) -> None:
            node = nodes.get(content)
            if node is None:
                node = nodes[content] = Node(content, node_type, confidence, [],
                                             embed(content, topic, self._ignore))
            if episode_id not in node.source_episodes:
                node.source_episodes.append(episode_id)

        # Topics first, so that each topic's concept node is older than the facts about it.
        for episode in episodes:
            if episode.role == "user":
                for topic in sorted(topics_mentioned(episode.content), key=TOPIC_NAMES.index):
                    if topic != "conversation":
                        title = TOPICS[topic][0]
                        add(f"{title} — a recurring topic for {self.user_name}", "concept", 0.6, episode.id, topic)
        for episode in episodes:
            if episode.role == "user":
                for content, node_type, confidence in self.statements(episode.content):
                    add(content, node_type, confidence, episode.id, topic_of(content))
        # One log entry per conversation, citing every episode of the batch.
        for episode in episodes:
            day = datetime.datetime.fromtimestamp(episode.timestamp, datetime.timezone.utc)
            add(f"Conversation with {self.user_name} on {day:%A} {day.day} {day:%B %Y}", "event", 0.5, episode.id,
                "conversation")
        return list(nodes.values())

    def extract_impressions(self, interaction) -> list[Impression]:
        """Called by perfuming with one interaction; likes and dislikes become impressions."""
        impressions = []
        for content, _, _ in self.statements(interaction.text):
            for pattern, valence in ((OPPOSITES[1], -0.8), (OPPOSITES[0], 0.8)):
                match = pattern.match(content)
                if match:
                    impressions.append(Impression(topic_of(match[2]) or "general", match[2], valence))
                    break
        return impressions

    def detect_contradiction(self, a, b) -> bool:
        """Whether two semantic nodes cannot both be true: one attribute with two values, or a
        like and a dislike of the same thing. With `resolve_contradictions=True` kovra asks this
        of each new node and the few current ones most like it, and the older evidence gives way."""
        for pattern in EXCLUSIVE:
            ma, mb = pattern.match(a.content), pattern.match(b.content)
            if ma and mb and ma[1] == mb[1] and ma[2] != mb[2]:
                return True
        likes, dislikes = OPPOSITES
        for x, y in ((a.content, b.content), (b.content, a.content)):
            ml, md = likes.match(x), dislikes.match(y)
            if ml and md and ml[1] == md[1] and ml[2] == md[2]:
                return True
        return False

    # -- the rules -------------------------------------------------------------

    def statements(self, text: str) -> list[tuple[str, str, float]]:
        """(content, node_type, confidence) for every statement the rules find in `text`."""
        found = []
        for sentence in SENTENCE.split(text):
            for rule in RULES:
                for match in rule.pattern.finditer(sentence):
                    groups = [g.strip() for g in match.groups()]
                    if groups and groups[-1].split()[0].lower() in VAGUE:
                        continue
                    content = rule.template.format(None, *groups, s=self.user_name)
                    found.append((content[0].upper() + content[1:], rule.node_type, rule.confidence))
        return found
