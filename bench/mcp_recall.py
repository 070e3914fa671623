"""What the MCP server adds to a recall: `tools/call recall` through `kovra-mcp` beside the same query in Python.

Stores the example conversations (278 turns), then asks the 68 questions of
bench/data/recall_questions.jsonl in ROUNDS rounds; in each round the sides
take turns, one block of all the questions each:

  direct   store.query(PyQuery(q, 10, match="any")) in this process: the floor
  server   tools/call recall {query: q} to a server process over its stdin
           and stdout, timed from writing the request to reading the answer
           (the JSON encoding both ways, the argument checks, the worker
           thread's hand-over, and the look-ups that give each memory its
           session or confidence)
  ping     a ping to the same server: the round trip through the pipes alone

Printed: the p50 and p90 of each call's wall time, and the CPU time per call
(this process's for direct; the server process's, from /proc, for server and
ping), which a busy machine disturbs less than the wall time: a call that
needs two processes and two threads waits for the scheduler more often.

Both stores are copies of one file, so each query meets the same rows and
links (each query links its results, so both copies change alike); both
sides return the same memories, which is checked.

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


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def block(run, questions: list[str], cpu) -> tuple[list[float], float, list]:
    """Wall time of each call, CPU seconds of the block, and what each call returned."""
    walls, outs = [], []
    cpu_before = cpu()
    for q in questions:
        start = time.perf_counter()
        outs.append(run(q))
        walls.append(time.perf_counter() - start)
    return walls, cpu() - cpu_before, outs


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
        pid = server.process.pid
        walls: dict[str, list[float]] = {"direct": [], "server": [], "ping": []}
        cpu: dict[str, float] = {"direct": 0.0, "server": 0.0, "ping": 0.0}
        same = 0
        with contextlib.closing(kovra.Kovra(str(made))) as store:
            for _ in range(rounds):
                sides = {
                    "direct": (lambda q: [m.node_id for m in store.query(kovra.PyQuery(q, 10, match="any"))],
                               time.process_time),
                    "server": (lambda q: [m["id"] for m in server.ask("tools/call", {
                        "name": "recall", "arguments": {"query": q}})["structuredContent"]["memories"]],
                               lambda: cpu_seconds(pid)),
                    "ping": (lambda q: server.ask("ping", {}), lambda: cpu_seconds(pid)),
                }
                found = {}
                for name, (run, clock) in sides.items():
                    taken, used, found[name] = block(run, questions, clock)
                    walls[name] += taken
                    cpu[name] += used
                same += sum(a == b for a, b in zip(found["direct"], found["server"]))
        server.close()
    asked = rounds * len(questions)
    p50 = {name: statistics.median(values) * 1e3 for name, values in walls.items()}
    per_call = {name: used / asked * 1e3 for name, used in cpu.items()}
    print(f"{len(turns)} turns, {len(questions)} questions x {rounds} rounds ({asked} of each); "
          f"same results both ways: {same}/{asked}; load average {os.getloadavg()[0]:.1f}")
    print(f"{'':8} {'p50 ms':>8} {'p90 ms':>8} {'CPU ms/call':>12}")
    for name, values in walls.items():
        p90 = statistics.quantiles(values, n=10)[-1] * 1e3
        print(f"{name:8} {p50[name]:8.3f} {p90:8.3f} {per_call[name]:12.3f}")
    print(f"server / direct: p50 {p50['server'] / p50['direct']:.2f}, CPU per call "
          f"{per_call['server'] / per_call['direct']:.2f}")


if __name__ == "__main__":
    main()
