"""What the MCP server adds to a recall: `tools/call recall` through `kovra-mcp` beside the same query in Python.

Stores the example conversations (278 turns), then asks the 68 questions of
bench/data/recall_questions.jsonl, ROUNDS times each, three ways in turn:

  direct   store.query(PyQuery(q, 10, match="any")) in this process: the floor
  server   tools/call recall {query: q} to a server process over its stdin
           and stdout, timed from writing the request to reading the answer
           (the JSON encoding both ways, the argument checks, the worker
           thread's hand-over, and the look-ups that give each memory its
           session or confidence)
  ping     a ping to the same server: the round trip through the pipes alone

Both stores are copies of one file, so each query meets the same rows and
links (each query links its results, so both copies change alike).

    PYTHONPATH=build/python python3 bench/mcp_recall.py [--rounds N]
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kovra

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONVERSATION = ROOT / "examples" / "data" / "conversation.jsonl"
QUESTIONS = ROOT / "bench" / "data" / "recall_questions.jsonl"


class Server:
    """A kovra-mcp process, asked one request at a time."""

    def __init__(self, store: pathlib.Path) -> None:
        self.process = subprocess.Popen([sys.executable, "-m", "kovra_tools.mcp", "--store", str(store)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                "clientInfo": {"name": "bench", "version": "1"}})
        self.process.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def ask(self, method: str, params: dict) -> dict:
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert answer.get("id") == self.next_id and "result" in answer, answer
        return answer["result"]

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(30)


def timed(run) -> tuple[float, object]:
    start = time.perf_counter()
    out = run()
    return time.perf_counter() - start, out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    turns = [json.loads(line) for line in CONVERSATION.open(encoding="utf-8")]
    questions = [json.loads(line)["question"] for line in QUESTIONS.open(encoding="utf-8")]
    with tempfile.TemporaryDirectory() as folder:
        made = pathlib.Path(folder) / "made.db"
        with contextlib.closing(kovra.Kovra(str(made))) as store:
            store.store_episodes([kovra.PyNewEpisode(t["content"], t["role"], t["session"], t["timestamp"])
                                  for t in turns])
        served = pathlib.Path(folder) / "served.db"
        shutil.copyfile(made, served)
        server = Server(served)
        times: dict[str, list[float]] = {"direct": [], "server": [], "ping": []}
        same = 0
        with contextlib.closing(kovra.Kovra(str(made))) as store:
            for _ in range(rounds):
                for q in questions:
                    took, direct = timed(lambda: store.query(kovra.PyQuery(q, 10, match="any")))
                    times["direct"].append(took)
                    took, answer = timed(lambda: server.ask("tools/call", {"name": "recall",
                                                                           "arguments": {"query": q}}))
                    times["server"].append(took)
                    same += ([m.node_id for m in direct] ==
                             [m["id"] for m in answer["structuredContent"]["memories"]])
                    times["ping"].append(timed(lambda: server.ask("ping", {}))[0])
        server.close()
    asked = rounds * len(questions)
    p50 = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    print(f"{len(turns)} turns, {len(questions)} questions x {rounds} rounds ({asked} of each); "
          f"same results both ways: {same}/{asked}; {os.cpu_count()} CPUs")
    print(f"{'':8} {'p50 ms':>8} {'p90 ms':>8}")
    for name, values in times.items():
        p90 = statistics.quantiles(values, n=10)[-1] * 1e3
        print(f"{name:8} {p50[name]:8.3f} {p90:8.3f}")
    print(f"server / direct p50: {p50['server'] / p50['direct']:.2f}; server - direct - ping p50: "
          f"{p50['server'] - p50['direct'] - p50['ping']:.3f} ms")


if __name__ == "__main__":
    main()
