"""`dream` over many small stores: a serial loop in one process beside kovra_tools.fleet on a
local Dask cluster of 1 and of 2 worker processes, in one run.

Every store holds 50 turns of the example conversations (a window starting at a different
turn), none consolidated yet. A store's work is the function the fleet's workers run,
`fleet_tasks.process_store`: consolidation with the example's rule provider
(examples/reference_provider.py) until nothing is left, then transformation and forgetting.
The serial side calls it in a loop; the cluster sides run `fleet.run("dream", ...)` on two
clusters started once and kept for the whole run.

The stores are made in blocks; each side works on its own fresh copies of a block, the sides
taking turns block by block (the order rotating), and the figures are medians over the blocks:

- stores/s, and the ratio to the serial loop;
- the work of one store (ms), as the workers measured it;
- the scheduling overhead per store (ms), two ways: in time, a block's time on one worker less
  the time that worker spent in the stores, over the stores (on two workers, twice the block's
  time less the time both spent in stores: this also counts a worker's wait for the last
  store of the other); and in CPU, the processor time of every process of the run (the
  client with the scheduler, the workers) per store, less the serial loop's per store. The
  second holds on a loaded machine, where the first also counts the time the processes of the
  run wait for a core; each is also shown as a share of one store's work in the serial loop;
- beside them, Dask's own cost per task on the same clusters: empty tasks (returning an outcome
  of the same shape at once), one per store of the block, gathered in one call;
- the memory of a worker: its peak resident size at the end (ru_maxrss), and its size before
  the first block.

    PYTHONPATH=build/python /usr/bin/python3 bench/fleet.py [--stores N] [--block N] [--folder DIR]
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import resource
import shutil
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
TURNS = 50
WINDOW_STEP = 12          # the next template starts this many turns later
PROVIDER = "reference_provider:ReferenceProvider"

sys.path.insert(0, str(EXAMPLES))
os.environ["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES), os.environ.get("PYTHONPATH", "")])

import distributed  # noqa: E402

import kovra  # noqa: E402
from kovra_tools import fleet, fleet_cluster  # noqa: E402
from kovra_tools.fleet_tasks import TaskSettings, process_store  # noqa: E402


def make_templates(folder: pathlib.Path) -> list[pathlib.Path]:
    turns = [json.loads(line) for line in (EXAMPLES / "data" / "conversation.jsonl").read_text().splitlines()]
    templates = []
    for start in range(0, len(turns) - TURNS + 1, WINDOW_STEP):
        path = folder / f"template-{start:03}.db"
        store = kovra.Kovra(str(path))
        store.store_episodes([kovra.PyNewEpisode(t["content"], t["role"], t["session"], t["timestamp"])
                              for t in turns[start:start + TURNS]])
        store.close()
        templates.append(path)
    return templates


def copies(templates: list[pathlib.Path], folder: pathlib.Path, first: int, count: int) -> list[str]:
    folder.mkdir(parents=True)
    paths = []
    for n in range(first, first + count):
        path = folder / f"user-{n:06}.db"
        shutil.copyfile(templates[n % len(templates)], path)
        paths.append(str(path))
    return paths


def peak_rss_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def current_rss_mib() -> float:
    import psutil
    return psutil.Process().memory_info().rss / 2**20


def serial(paths: list[str]) -> dict[str, float]:
    settings = TaskSettings("dream", PROVIDER)
    cpu = time.process_time()
    started = time.perf_counter()
    work = 0.0
    for path in paths:
        outcome = process_store(path, None, settings)
        assert outcome["status"] == "done", outcome
        work += outcome["seconds"]
    return {"seconds": time.perf_counter() - started, "work": work, "cpu": time.process_time() - cpu}


def workers_cpu(client: distributed.Client) -> float:
    return sum(client.run(time.process_time).values())


def on_cluster(client: distributed.Client, paths: list[str]) -> dict[str, float]:
    before = workers_cpu(client)
    cpu = time.process_time()
    report = fleet.run("dream", paths, client, provider=PROVIDER)
    cpu = time.process_time() - cpu
    assert report.ok, report.summary()
    return {"seconds": report.seconds, "work": sum(o.seconds for o in report.outcomes),
            "cpu": cpu + workers_cpu(client) - before}


def empty_task(path: str) -> dict:
    return {"path": path, "status": "done", "reason": None, "counts": {}, "seconds": 0.0}


def empty_tasks(client: distributed.Client, paths: list[str]) -> dict[str, float]:
    before = workers_cpu(client)
    cpu = time.process_time()
    started = time.perf_counter()
    client.gather(client.map(empty_task, paths, pure=False))
    seconds = time.perf_counter() - started
    cpu = time.process_time() - cpu
    return {"seconds": seconds, "cpu": cpu + workers_cpu(client) - before, "stores": len(paths)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stores", type=int, default=10_000)
    parser.add_argument("--block", type=int, default=500)
    parser.add_argument("--folder", help="where the stores are made (default: a temporary folder)")
    args = parser.parse_args()
    base = pathlib.Path(tempfile.mkdtemp(prefix="kovra-fleet-bench-", dir=args.folder))
    templates = make_templates(base)
    print(f"{args.stores} stores of {TURNS} turns ({len(templates)} distinct), blocks of {args.block}; "
          f"load average at start {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)

    clusters = {}
    for workers in (1, 2):
        started = time.perf_counter()
        cluster, client = fleet_cluster.start_local(workers)   # the cluster `kovra-fleet --workers N` starts
        clusters[workers] = (cluster, client, time.perf_counter() - started)
    idle_rss = {w: max(c.run(current_rss_mib).values()) for w, (_, c, _) in clusters.items()}

    sides = ["serial", "1 worker", "2 workers"]
    figures: dict[str, list[dict[str, float]]] = {side: [] for side in sides}
    empty: dict[int, list[dict[str, float]]] = {1: [], 2: []}
    try:
        for block, first in enumerate(range(0, args.stores, args.block)):
            count = min(args.block, args.stores - first)
            order = sides[block % 3:] + sides[:block % 3]
            for side in order:
                folder = base / f"block-{block}-{side.replace(' ', '-')}"
                paths = copies(templates, folder, first, count)
                if side == "serial":
                    result = serial(paths)
                else:
                    result = on_cluster(clusters[int(side[0])][1], paths)
                    empty[int(side[0])].append(empty_tasks(clusters[int(side[0])][1], paths))
                result["stores"] = count
                figures[side].append(result)
                shutil.rmtree(folder)
            done = first + count
            print(f"  {done} stores: " + ", ".join(f"{s} {figures[s][-1]['stores'] / figures[s][-1]['seconds']:.1f}/s"
                                                   for s in sides), flush=True)
        peak = {w: max(c.run(peak_rss_mib).values()) for w, (_, c, _) in clusters.items()}
    finally:
        for cluster, client, _ in clusters.values():
            client.close()
            cluster.close()
        shutil.rmtree(base, ignore_errors=True)

    def median(side: str, value) -> float:
        return statistics.median(value(f) for f in figures[side])

    rate = {s: median(s, lambda f: f["stores"] / f["seconds"]) for s in sides}
    work_ms = {s: median(s, lambda f: f["work"] / f["stores"] * 1e3) for s in sides}
    cpu_ms = {s: median(s, lambda f: f["cpu"] / f["stores"] * 1e3) for s in sides}
    overhead_ms = {"1 worker": median("1 worker", lambda f: (f["seconds"] - f["work"]) / f["stores"] * 1e3),
                   "2 workers": median("2 workers", lambda f: (2 * f["seconds"] - f["work"]) / f["stores"] * 1e3)}
    print()
    print("| side | stores/s | × serial | work per store, ms | CPU per store, ms | scheduling overhead per "
          "store, ms: time / CPU | overhead / a store's work: time / CPU | worker memory, MiB (idle → peak) | "
          "cluster start, s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for side in sides:
        if side == "serial":
            extra = "| — | — | — | — |"
        else:
            workers = int(side[0])
            extra_cpu = cpu_ms[side] - cpu_ms["serial"]
            extra = (f"| {overhead_ms[side]:.2f} / {extra_cpu:.2f} | "
                     f"{overhead_ms[side] / work_ms['serial'] * 100:.1f} % / {extra_cpu / cpu_ms['serial'] * 100:.1f} % "
                     f"| {idle_rss[workers]:.0f} → {peak[workers]:.0f} | {clusters[workers][2]:.1f} |")
        print(f"| {side} | {rate[side]:.1f} | {rate[side] / rate['serial']:.2f} | {work_ms[side]:.1f} "
              f"| {cpu_ms[side]:.1f} {extra}")
    for workers, runs in empty.items():
        per_task = statistics.median(r["seconds"] / r["stores"] * 1e3 for r in runs)
        cpu_task = statistics.median(r["cpu"] / r["stores"] * 1e3 for r in runs)
        print(f"| empty tasks, {workers} worker{'s' if workers > 1 else ''} | {1e3 / per_task:.0f} | — | 0 | "
              f"{cpu_task:.1f} | — | — | — | — |")
    print(f"\nblocks: {len(figures['serial'])}; load average at end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
