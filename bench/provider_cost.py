"""What a model-backed consolidation costs: requests and tokens per consolidated episode.

Runs examples/agent_session.py with --base-url against the example's stub model
server (examples/stub_model_server.py, the reference rules behind the OpenAI
HTTP API, on 127.0.0.1) and divides the server's counters by the episodes the
example consolidated. The server estimates tokens as a quarter of the
characters; a real tokenizer differs by some tens of percent, the request count
not at all. It also checks that the provider's own counts (printed by the
example) agree with what the server received.

    PYTHONPATH=build/python python3 bench/provider_cost.py [--no-embeddings]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import kovra  # noqa: E402
from kovra_tools import prompts  # noqa: E402
from stub_model_server import StubModelServer, estimated_tokens  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-embeddings", action="store_true", help="run without --embedding-model")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kovra-provider-cost-") as folder, StubModelServer() as model:
        command = [sys.executable, str(EXAMPLES / "agent_session.py"), "--keep", folder,
                   "--base-url", model.base_url, "--model", "stub"]
        if not args.no_embeddings:
            command += ["--embedding-model", "stub-embed"]
        run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ), check=False)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            return 1
        store = kovra.Kovra(str(pathlib.Path(folder) / "memory.db"))
        episodes = store.status().episode_count
        consolidated = episodes - len(store.unconsolidated_episodes())
        nodes = store.status().semantic_node_count
        del store

    counters = model.counters
    chat = counters.requests.get("/v1/chat/completions", 0)
    embed = counters.requests.get("/v1/embeddings", 0)
    total = next(line for line in run.stdout.splitlines() if line.startswith("the model server, all told:"))
    printed = re.search(r"(\d+) model requests(?:, (\d+) embedding requests)?, (\d+) \+ (\d+) tokens", total)
    client = tuple(int(g or 0) for g in printed.groups()) if printed else None
    server = (chat, embed, counters.prompt_tokens, counters.completion_tokens)
    system = estimated_tokens(prompts.KNOWLEDGE_SYSTEM.format(user="Maya"))

    print(f"example data: {episodes} episodes, {consolidated} consolidated (by the plain store), "
          f"{nodes} semantic nodes left after dreaming")
    print(f"server counters: {chat} chat requests ({counters.prompt_tokens} prompt tokens, "
          f"{counters.completion_tokens} completion tokens), {embed} embedding requests "
          f"({counters.embedded_texts} texts, {counters.embedding_tokens} tokens)")
    print(f"provider's own count {'agrees' if client == server else f'DIFFERS: {client}'} "
          f"(requests, embedding requests, prompt tokens, completion tokens)")
    for task, (requests, prompt, completion) in sorted(counters.tasks.items()):
        print(f"  {task:<14} {requests:5d} chat requests, {prompt} prompt tokens, {completion} completion tokens")
    knowledge = counters.tasks.get("knowledge", [0, 0, 0])
    per = {"knowledge requests": knowledge[0], "knowledge prompt tokens": knowledge[1],
           "knowledge completion tokens": knowledge[2], "embedding requests": embed,
           "embedded texts": counters.embedded_texts, "embedding tokens": counters.embedding_tokens}
    print("per consolidated episode:")
    for name, value in per.items():
        print(f"  {name:<28} {value / consolidated:8.3f}")
    print(f"the knowledge prompt's fixed part: about {system} tokens per knowledge request "
          f"({system * knowledge[0] / max(knowledge[1], 1):.0%} of the knowledge requests' prompt tokens)")
    print(json.dumps({"episodes_consolidated": consolidated, **{k.replace(" ", "_"): v for k, v in per.items()}}))
    return 0 if client == server else 1


if __name__ == "__main__":
    sys.exit(main())
