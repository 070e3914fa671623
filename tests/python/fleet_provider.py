"""The consolidation provider test_fleet.py names as `--provider fleet_provider:make`: imported and
made on each Dask worker, which finds this folder on its PYTHONPATH.

One node per episode, drawn from its last word. An episode saying "hold" in a session named
NAME makes the first call that sees it stop, inside the consolidation, until the file
NAME.release appears in the folder named by KOVRA_TEST_FLEET_HOLD; it first writes the
worker's process id to NAME.started there. A later call (the rerun) goes through.
"""
import os
import pathlib
import time

HOLD_FOLDER_VARIABLE = "KOVRA_TEST_FLEET_HOLD"
LONGEST_HOLD = 120.0   # seconds: a test that dies before releasing leaves no worker stuck for ever


class Node:
    def __init__(self, content, source):
        self.content, self.node_type, self.confidence = content, "fact", 0.8
        self.source_episodes, self.embedding = [source], None


class OneNodePerEpisode:
    def extract_knowledge(self, episodes):
        for episode in episodes:
            if episode.content.startswith("hold"):
                hold_once(episode.session_id)
        return [Node(f"Talked about {e.content.split()[-1]}", e.id) for e in episodes]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def hold_once(name):
    folder = pathlib.Path(os.environ[HOLD_FOLDER_VARIABLE])
    started = folder / f"{name}.started"
    if started.exists():
        return
    started.write_text(str(os.getpid()))
    deadline = time.monotonic() + LONGEST_HOLD
    while not (folder / f"{name}.release").exists() and time.monotonic() < deadline:
        time.sleep(0.02)


def make():
    return OneNodePerEpisode()
