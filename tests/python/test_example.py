"""The example agent session, end to end: it runs, says what it did, and leaves stores that hold it.
And the README's examples run."""
import os
import pathlib
import re
import subprocess
import sys

import kovra

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "agent_session.py"
TURNS = sum(1 for _ in (ROOT / "examples" / "data" / "conversation.jsonl").open(encoding="utf-8"))


def test_agent_session(tmp_path):
    # The child finds the module through PYTHONPATH, as scripts/dev.sh runs it.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, str(EXAMPLE), "--keep", str(tmp_path)], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""
    out = run.stdout
    lines = out.splitlines()

    # Every phase reports, and every conversation is consolidated and dreamt over.
    for phase in ("[1/4] replaying", "[2/4] recalling", "[3/4] what the memory holds", "[4/4] the same memory"):
        assert phase in out
    sessions = [line for line in lines if " consolidated into " in line and "| dream:" in line]
    assert len(sessions) == 13
    assert f"status: {TURNS} episodes" in out
    for kind in ("fact", "relationship", "event", "concept"):
        assert f" {kind} " in next(line for line in lines if "knowledge by type:" in line) + " "
    # Questions in plain language find turns and knowledge, by their words (W) and, through the
    # offline hashed embedder, by their vectors (V).
    def answers(question):
        at = lines.index(f'  "{question}": 3 memories')
        return lines[at + 1:at + 4]

    assert "embedded by HashedEmbedder(dimensions=256)" in out
    assert any("oat milk" in line for line in answers("Which milk does she like in her coffee?"))
    allergy_line = answers("Is she allergic to anything?")[0]
    assert " WV  semantic " in allergy_line and "Maya is allergic to peanuts" in allergy_line
    # Knowledge is as recent as the turns it was drawn from (observed_at), not as its consolidation.
    assert any("Biscuit is Maya's dog" in line for line in answers("What is her dog called?")[:2])
    # In the last conversation she moved and changed jobs: the new facts replaced the old ones,
    # which no question finds any more and each fact's history keeps.
    assert not any("Maya lives in Lisbon" in line for line in answers("Where does she live?"))
    # What is true now answers first: the turns that told the old home, job and flat are stale evidence.
    for question, now, then in [("Where does she live?", "Porto", "Lisbon"),
                                ("Which company does Maya work for?", "Harbourline", "Tidewave"),
                                ("Where is her flat?", "Ribeira", "Alfama")]:
        shown = answers(question)
        assert now in shown[0] and then not in shown[0], shown
    changed = lines[lines.index("  what has changed (newer knowledge replaced older; the history keeps both):") + 1:]
    for change in ("Maya lives in Porto (Mon  9 Sep 2024) <- Maya lives in Lisbon",
                   "Maya works at Harbourline (Mon  9 Sep 2024) <- Maya works at Tidewave (Mon  4 Mar 2024)"):
        assert any(line.strip().startswith(change) for line in changed[:3]), changed[:3]
    assert " 3 superseded) | dream:" in sessions[-1]
    assert '"Which milk does she like in her coffee?" -> ' in out
    assert "oat milk" in next(line for line in lines if '"Which milk does she like in her coffee?" -> ' in line)
    assert "Food and drink" in out
    assert "wrong key refused: RuntimeError: invalid input: wrong encryption key or not an encrypted database" in out
    assert "same as the plain store" in out
    readable = [line for line in lines if "the file contains readable text" in line]
    assert [line.split(": ")[-1] for line in readable] == ["yes", "no"]
    assert lines[-1].startswith("done in ")

    # The stores it leaves behind hold what it printed.
    plain = kovra.Kovra(str(tmp_path / "memory.db"))
    status = plain.status()
    assert status.episode_count == TURNS
    assert len(plain.unconsolidated_episodes()) < 3
    labels = {c.label for c in plain.categories()}
    assert {"Food and drink", "Running and fitness", "Conversation with Maya"} <= labels
    facts = {n.content: n for n in plain.knowledge()}
    assert {"Maya lives in Porto", "Maya works at Harbourline"} <= set(facts)
    assert not {"Maya lives in Lisbon", "Maya works at Tidewave"} & set(facts)
    (porto, lisbon) = plain.node_history(facts["Maya lives in Porto"].id)
    assert (lisbon.content, lisbon.superseded_by) == ("Maya lives in Lisbon", porto.id)
    # Stated in several conversations, merged into one node with every mention as a source.
    allergy = facts["Maya is allergic to peanuts"]
    assert allergy.corroboration_count >= 3
    assert plain.node_category(allergy.id).label == "Food and drink"
    assert sum(1 for content in facts if content == "Maya is vegetarian") == 1
    # Her likes and dislikes, observed turn by turn, formed preferences.
    assert "preferences formed from her likes and dislikes:" in out
    assert plain.preferences() and plain.status().impression_count >= 5
    assert plain.get_episode(1).metadata == {"user": "maya"}
    secret = kovra.Kovra.open_encrypted(str(tmp_path / "secret.db"), "correct horse battery staple")
    assert secret.status().semantic_node_count == status.semantic_node_count
    assert {c.label for c in secret.categories()} == labels


def test_readme_examples_run(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, re.S)
    assert len(blocks) >= 2
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {"__name__": "readme"})
    out = capsys.readouterr().out
    assert "I moved to Lisbon last spring" in out
    # A question matches by any of its words and, through the embedder, by its vector.
    assert "2.084 full_text+vector  I work as a nurse at the children's hospital." in out
    assert "ConsolidationReport(episodes_processed=3, nodes_created=3, links_created=3" in out
    assert "fact The user said: I live in Lisbon [1]" in out
    # Knowledge that changes: the newer home supersedes the older one.
    assert "categories_assigned=0, contradictions_resolved=1)" in out
    assert "[('user lives in Porto now', None), ('user lives in Lisbon', 2)]" in out
    # Two users on one AsyncKovra store, each recalling in their own scope.
    assert "[['ana said: My dog is called Biscuit'], ['bo said: My dog is called Pepper']]" in out


def test_async_agents(tmp_path):
    """Twelve users at once on one AsyncKovra store: every turn stored, each user's facts drawn by the
    async provider and recalled in their own scope, nothing of anyone else's."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "async_agents.py"), "--users", "12",
                          "--keep", str(tmp_path)], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    assert "      96 turns stored, 36 facts drawn in " in run.stdout
    answers = {line.split(":")[0].strip(): line.split(": ", 1)[1].split(" | ")
               for line in lines if line.startswith("  ") and " | " in line}
    assert len(answers) == 12
    for user, (home, dog, _) in answers.items():
        assert home.startswith(f"{user.capitalize()} lives in ") and dog.startswith(f"{user.capitalize()}'s dog")
    assert "  no user saw another's memories: yes" in lines
    # The store it leaves holds every user's turns under their own label.
    store = kovra.Kovra(str(tmp_path / "agents.db"))
    assert store.status().episode_count == 96
    assert {e.metadata["user"] for e in store.episodes_by_session("chat-ana")} == {"ana"}
