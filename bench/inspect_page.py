"""`kovra-inspect STORE --html` on a large store: the time to write the page,
its size, and the time Chromium takes to open it.

The store: N episodes (default 100,000) in sessions of 20 turns, two users
taking turns (metadata user=ana / user=ben), spread over years; a semantic
node drawn from the first turns of every session, and a second one with a
16-dimensional vector on one of 15 topics, every 25th of them replacing an
earlier one; one transformation, which discovers the categories.

Measured, beside the floor of the same run:
- writing the page (`kovra-inspect STORE --html OUT` in a fresh process),
  beside a fresh process reading the same store's whole export
  (`Kovra.export(os.devnull, embeddings=False)`), the least any page of the
  whole store must read; both after the same warm-up, taking turns, medians;
- the page's size (the goal: under 5 MB);
- opening it in headless Chromium (navigation start to the end of the load
  event, by which the page's inline script has drawn everything), beside a
  page of the same bytes without the script (the data shown as text in a
  <pre>), the pages taking turns in one browser, medians of the rounds.

    PYTHONPATH=build/python KOVRA_PAGE_BROWSER=build/page-browser \
        /usr/bin/python3 bench/inspect_page.py [--episodes N] [--rounds R] [--keep DIR]
"""
from __future__ import annotations

import argparse
import html
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kovra

HERE = pathlib.Path(__file__).resolve().parent
BROWSER_CLIENT = pathlib.Path(os.environ.get("KOVRA_PAGE_BROWSER")
                              or pathlib.Path(kovra.__file__).parent.parent / "page-browser")
TOPICS = "coffee garden flight hotel dinner sister project budget report doctor movie recipe trip book gift".split()
TURNS = 20


def build(path: pathlib.Path, episodes: int) -> None:
    rng = random.Random(7)
    store = kovra.Kovra(str(path))
    ids: list[int] = []
    batch = []
    for n in range(episodes):
        session = n // TURNS
        user = "ana" if session % 2 == 0 else "ben"
        batch.append(kovra.PyNewEpisode(
            f"turn {n}: talking about the {rng.choice(TOPICS)} and the {rng.choice(TOPICS)}",
            "user" if n % 2 == 0 else "assistant", f"{user}-{session}",
            1_600_000_000 + session * 10_800 + n % TURNS * 30,
            metadata={"user": user}))
        if len(batch) == 2000:
            ids += store.store_episodes(batch)
            batch = []
    if batch:
        ids += store.store_episodes(batch)
    later: list[int] = []
    for session in range(len(ids) // TURNS):
        first = ids[session * TURNS]
        user = "Ana" if session % 2 == 0 else "Ben"
        store.add_knowledge(f"{user} mentioned the {TOPICS[session % len(TOPICS)]} in session {session}",
                            source_episodes=[first, first + 1], confidence=rng.uniform(0.4, 1.0))
        topic = session % len(TOPICS)
        vector = [rng.gauss(0, 0.15) for _ in range(16)]
        vector[topic] += 1.0
        replaced = [later[-5]] if session % 25 == 0 and len(later) > 5 else []
        later.append(store.add_knowledge(f"{user} plans something with the {TOPICS[topic]} ({session})",
                                         embedding=vector, source_episodes=[first + 2], supersedes=replaced,
                                         node_type="event", confidence=rng.uniform(0.4, 1.0)))
    store.transform()
    store.close()


def timed(command: list[str], env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", type=pathlib.Path, help="build the store in DIR and keep it (reused when there)")
    args = parser.parse_args()
    folder = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="kovra-page-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(kovra.__file__).parent),
                                                       os.environ.get("PYTHONPATH", "")]))
    try:
        store = folder / f"store-{args.episodes}.db"
        if not store.exists():
            started = time.perf_counter()
            build(store, args.episodes)
            print(f"built a store of {args.episodes} episodes in {time.perf_counter() - started:.1f} s")
        s = kovra.Kovra(str(store), read_only=True)
        print(f"store: {s.status()}, {len(s.categories())} categories, {store.stat().st_size / 1e6:.1f} MB")
        s.close()

        page = folder / "page.html"
        write = [sys.executable, "-m", "kovra_tools.inspect", str(store), "--html", str(page)]
        floor = [sys.executable, "-c", "import os, sys, kovra; "
                 "kovra.Kovra(sys.argv[1], read_only=True).export(os.devnull, embeddings=False)", str(store)]
        timed(floor, env)   # warm the file cache
        page_times, floor_times = [], []
        for _ in range(args.rounds):
            page_times.append(timed(write, env))
            floor_times.append(timed(floor, env))
        size = page.stat().st_size
        p, f = statistics.median(page_times), statistics.median(floor_times)
        print(f"writing the page: median {p:.2f} s (goal < 30 s); floor, reading the export: {f:.2f} s; "
              f"ratio {p / f:.2f}")
        print(f"page size: {size / 1e6:.2f} MB (goal < 5 MB)")

        text = page.read_text(encoding="utf-8")
        data = text.split('id="kovra-data">', 1)[1].split("</script>", 1)[0]
        bare = folder / "bare.html"
        bare.write_text('<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body><pre>'
                        + html.escape(data) + "</pre>" + " " * max(0, size - len(data) - 80) + "</body></html>\n",
                        encoding="utf-8")
        script = BROWSER_CLIENT / "inspect_page_open.mjs"
        shutil.copyfile(HERE / "inspect_page_open.mjs", script)
        config = {"pages": [str(page), str(bare)], "rounds": max(3, args.rounds)}
        browser_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        done = subprocess.run(["node", str(script), json.dumps(config)], capture_output=True, text=True,
                              timeout=600, env=dict(browser_env, PUPPETEER_SKIP_DOWNLOAD="1"), check=True)
        opened = json.loads(done.stdout)
        o, b = statistics.median(opened["times"][str(page)]), statistics.median(opened["times"][str(bare)])
        print(f"opening the page in Chromium: median {o:.0f} ms (goal < 2000 ms); floor, the same bytes as text "
              f"without the script: {b:.0f} ms; ratio {o / b:.2f}; requests outside the file: {len(opened['outside'])}")
    finally:
        if args.keep is None:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
