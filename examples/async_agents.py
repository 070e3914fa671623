"""Many users at once, one memory: an asyncio agent backend on kovra_tools.aio.AsyncKovra.

Run it with the module importable: `python3 examples/async_agents.py [--users N] [--keep DIR]`.

What happens:
1. One store is opened with `await AsyncKovra.open(path)`. Its consolidation
   provider and its embedder are `async def`, as an async model client's calls
   are: the provider "thinks" for a moment (an await) before it answers.
2. Every user talks at the same time, each in an asyncio task: their turns are
   stored with metadata {"user": name}, and after the conversation each user's
   agent consolidates what is pending, while the others keep talking and
   recalling. A consolidation waits on the (async) model, never on the loop.
3. Once what they said is consolidated, every user's agent recalls in that
   user's scope (PyQuery(metadata={"user": name})): it finds what this user
   said and the knowledge drawn from it, and nothing of anyone else's.

`UserAgent` below is the part to copy: one small object per user, the store
shared.
"""
from __future__ import annotations

import argparse
import asyncio
import pathlib
import re
import sys
import tempfile
import time

import kovra
from kovra_tools.aio import AsyncKovra

from reference_provider import HashedEmbedder

CITIES = ["Lisbon", "Porto", "Oslo", "Quito", "Hanoi", "Dakar", "Lima", "Perth", "Riga", "Cusco", "Accra", "Bergen"]
DOGS = ["Biscuit", "Pepper", "Miso", "Juno", "Tofu", "Rex", "Nala", "Olive", "Ziggy", "Mango", "Pixel", "Basil"]
FOODS = ["peanuts", "shellfish", "gluten", "sesame", "eggs", "soy", "kiwi", "celery", "mustard", "lupin", "milk",
         "walnuts"]
NAMES = ["ana", "bo", "chen", "dara", "eli", "femi", "gus", "hana", "ivo", "jun", "kai", "lea"]

# What the example model understands: a sentence pattern and the knowledge it states.
RULES = [
    (re.compile(r"\bI live in (\w+)"), "{user} lives in {0}"),
    (re.compile(r"\bmy dog is called (\w+)", re.I), "{user}'s dog is called {0}"),
    (re.compile(r"\bI am allergic to (\w+)"), "{user} is allergic to {0}"),
]


class Node:
    def __init__(self, content: str, source: int) -> None:
        self.content, self.source_episodes = content, [source]
        self.node_type, self.confidence = "fact", 0.9


class AsyncModelProvider:
    """A stand-in for an async model client: each call awaits (the model's
    latency) and then extracts facts by rule, naming the user from the
    episode's metadata so that each user's knowledge stays their own."""

    def __init__(self, latency: float) -> None:
        self.latency = latency
        self.calls = 0

    async def extract_knowledge(self, episodes: list[kovra.PyEpisode]) -> list[Node]:
        self.calls += 1
        await asyncio.sleep(self.latency)
        nodes = []
        for episode in episodes:
            if episode.role != "user":
                continue  # the assistant's echoes state nothing new
            user = str(episode.metadata.get("user", "someone")).capitalize()
            for pattern, template in RULES:
                for match in pattern.finditer(episode.content):
                    nodes.append(Node(template.format(*match.groups(), user=user), episode.id))
        return nodes

    async def extract_impressions(self, interaction: kovra.PyInteraction) -> list:
        return []

    async def detect_contradiction(self, a: kovra.PySemanticNode, b: kovra.PySemanticNode) -> bool:
        return False


class UserAgent:
    """One user's view of the shared store: every turn stored, and every
    recall made, in the user's scope."""

    def __init__(self, memory: AsyncKovra, user: str) -> None:
        self.memory, self.user = memory, user
        self.scope = {"user": user}

    async def remember(self, text: str, role: str = "user") -> int:
        episode = kovra.PyNewEpisode(text, role, f"chat-{self.user}", int(time.time()), metadata=self.scope)
        return await self.memory.store_episode(episode)

    async def recall(self, question: str, limit: int = 3, kinds: list[str] | None = None) -> list[kovra.PyScoredMemory]:
        query = kovra.PyQuery(question, limit, metadata=self.scope, match="any", kinds=kinds)
        return await self.memory.query(query)

    async def sleep(self) -> kovra.PyConsolidationReport:
        """Consolidates whatever is pending (all users' turns alike: one batch
        at a time, each user's knowledge named for its user)."""
        return await self.memory.consolidate()


def script(index: int) -> tuple[str, list[str]]:
    user = NAMES[index % len(NAMES)] + ("" if index < len(NAMES) else str(index // len(NAMES)))
    city, dog, food = (CITIES[index % len(CITIES)], DOGS[(index * 5) % len(DOGS)], FOODS[(index * 7) % len(FOODS)])
    return user, [f"Hi, I live in {city} these days.", f"My dog is called {dog}, he is very loud.",
                  f"I am allergic to {food}, so be careful with recipes.", "Thanks, talk to you tomorrow!"]


async def converse(agent: UserAgent, turns: list[str]) -> None:
    for turn in turns:
        await agent.remember(turn)
        await agent.remember(f"Noted: {turn.split(',')[0].lower()}", role="assistant")
        # Recalling while others store and consolidate.
        await agent.recall("what do you know about me")
    await agent.sleep()


async def answers(agent: UserAgent) -> list[str]:
    """What the agent looks up about its user before answering: what was learnt, not the turns."""
    name = agent.user.capitalize()
    found = []
    for question in (f"{name} lives", f"{name} dog called", f"{name} allergic"):
        hits = await agent.recall(question, kinds=["semantic"])
        found.append(hits[0].content if hits else "(nothing)")
    return found


async def main(users: int, path: pathlib.Path, latency: float) -> int:
    start = time.perf_counter()
    async with await AsyncKovra.open(path) as memory:
        provider = AsyncModelProvider(latency)
        await memory.set_consolidation_provider(provider)
        hashed = HashedEmbedder()

        async def embed(texts: list[str]) -> list[list[float]]:
            await asyncio.sleep(0)  # an async embedding client would await its server here
            return hashed(texts)

        await memory.set_embedder(embed, name=repr(hashed))

        scripts = [script(i) for i in range(users)]
        agents = [UserAgent(memory, user) for user, _ in scripts]
        print(f"[1/3] {users} users talking at once to one store ({path.name}), "
              f"the async model taking {latency:.2f} s a call")
        await asyncio.gather(*(converse(agent, turns) for agent, (_, turns) in zip(agents, scripts)))
        while (await memory.consolidate()).episodes_processed:
            pass  # what the users' own consolidations left (a batch takes at least three turns)
        status = await memory.status()
        print(f"      {status.episode_count} turns stored, {status.semantic_node_count} facts drawn "
              f"in {provider.calls} model calls")

        print("[2/3] each user's agent recalls in that user's scope")
        leaks = 0
        recalled = await asyncio.gather(*(answers(agent) for agent in agents))  # all at once again
        for agent, found in zip(agents, recalled):
            print(f"  {agent.user:>6}: " + " | ".join(found))
            # Everything the scope lets through must be this user's: their turns, their facts.
            own = {e.id for e in await memory.episodes_by_session(f"chat-{agent.user}")}
            for hit in await agent.recall("live dog called allergic", limit=20):
                mine = hit.node_id in own if hit.node_type == "episode" else hit.content.startswith(
                    agent.user.capitalize())
                leaks += not mine

        print("[3/3] what the store holds, as JSON-ready dicts")
        print(f"  status: {(await memory.status()).to_dict()}")
        print(f"  no user saw another's memories: {'yes' if leaks == 0 else f'no ({leaks})'}")
    print(f"done in {time.perf_counter() - start:.1f} s")
    return 0 if leaks == 0 else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--users", type=int, default=8, help="how many users talk at once (default 8)")
    parser.add_argument("--latency", type=float, default=0.05, help="seconds each model call takes (default 0.05)")
    parser.add_argument("--keep", metavar="DIR", help="write the store into DIR and keep it")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(args.keep) if args.keep else pathlib.Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        sys.exit(asyncio.run(main(args.users, folder / "agents.db", args.latency)))
