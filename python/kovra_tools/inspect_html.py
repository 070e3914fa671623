"""`kovra-inspect STORE --html OUT.html`: one self-contained page showing a
store (overview, timeline with what replaced what, categories, the strongest
links as a graph, a searchable knowledge list, scopes as a filter).

The page loads nothing from outside the file: its script and style are the
project's own (inspect_page.js, inspect_page.css beside this file), inlined,
and its Content-Security-Policy forbids any request. Large stores are
aggregated and sampled, so the page stays small and quick to open: sessions
become time bins beyond a few hundred, the knowledge list keeps every node
involved in a change and then the most confident, categories list their first
members, and the graph holds at most 200 nodes.

The page holds plaintext memories: it is written through `private_output`
(mode 0600, no name until complete, special files refused).
"""
from __future__ import annotations

import datetime
import html
import json
import pathlib
from typing import Any

import kovra

from .inspect_scope import node_scope, scope_text, session_scopes
from .inspect_snapshot import Snapshot
from .inspect_views import iso, replacement_pairs, status_dict
from .private_file import private_output
from .progress import Progress

HERE = pathlib.Path(__file__).resolve().parent
MAX_SESSIONS = 400          # beyond this, sessions are drawn as time bins
SESSION_BINS = 200
MAX_KNOWLEDGE = 2000        # nodes in the list and on the timeline
MAX_CHANGES = 500           # replacements drawn as arrows
MAX_MEMBERS = 40            # members listed per category
MAX_GRAPH_NODES = 200
LINKS_READ = 2000           # strongest links read to fill the graph
TEXT_CUT = 400              # characters of a memory's text kept in the page
LABEL_CUT = 48

CSP = ("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
       "connect-src 'none'; form-action 'none'; base-uri 'none'")


def cut(text: str | None, size: int) -> str:
    text = " ".join((text or "").split())
    return text if len(text) <= size else text[: size - 1] + "\u2026"


def pairs(scope: dict[str, Any]) -> list[str]:
    return [f"{key}={scope_text(value)}" for key, value in sorted(scope.items())]


def session_data(snapshot: Snapshot) -> dict[str, Any]:
    scopes = session_scopes(snapshot)
    rows = sorted(snapshot.sessions.values(), key=lambda s: (s.first, s.session_id))
    if len(rows) <= MAX_SESSIONS:
        return {"aggregated": False, "items": [
            {"id": s.session_id, "first": s.first, "last": s.last, "turns": s.turns,
             "scope": pairs(scopes.get(s.session_id, {}))} for s in rows]}
    start, end = rows[0].first, max(s.last for s in rows)
    step = max(1, -(-(end - start + 1) // SESSION_BINS))
    bins: dict[int, dict[str, Any]] = {}
    for s in rows:
        index = (s.first - start) // step
        b = bins.setdefault(index, {"first": start + index * step, "last": start + (index + 1) * step - 1,
                                    "sessions": 0, "turns": 0, "scope": []})
        b["sessions"] += 1
        b["turns"] += s.turns
    return {"aggregated": True, "total": len(rows), "items": [bins[i] for i in sorted(bins)]}


def knowledge_data(snapshot: Snapshot) -> tuple[dict[str, Any], list[dict[str, Any]]]:
    """The nodes the page carries and the replacements among them."""
    replaced = sorted(replacement_pairs(snapshot), key=lambda pair: pair[0].id, reverse=True)
    chosen: dict[int, None] = {}
    for old, new in replaced[:MAX_CHANGES]:
        chosen[old.id] = None
        chosen[new.id] = None
    current = sorted((n for n in snapshot.nodes.values() if n.superseded_by is None),
                     key=lambda n: (-n.confidence, -n.corroboration_count, n.id))
    for node in current:
        if len(chosen) >= MAX_KNOWLEDGE:
            break
        chosen.setdefault(node.id, None)
    items: list[dict[str, Any]] = []
    for node_id in chosen:
        node = snapshot.nodes[node_id]
        items.append({"id": node.id, "text": cut(node.content, TEXT_CUT), "type": node.node_type,
                      "conf": round(node.confidence, 3), "obs": snapshot.observed_at(node) or node.created_at,
                      "cat": node.category_id, "corr": node.corroboration_count,
                      "scope": pairs(node_scope(snapshot, node.id)), "by": node.superseded_by})
    items.sort(key=lambda item: (item["by"] is not None, -item["conf"], -item["corr"], item["id"]))
    changes = [{"old": old.id, "new": new.id, "at": snapshot.observed_at(new) or new.created_at}
               for old, new in replaced[:MAX_CHANGES]]
    current_total = sum(1 for n in snapshot.nodes.values() if n.superseded_by is None)
    return {"total": current_total, "replaced_total": len(replaced), "items": items}, changes


def category_data(store: kovra.Kovra, snapshot: Snapshot) -> list[dict[str, Any]]:
    members: dict[int, list] = {}
    for node in snapshot.nodes.values():
        if node.category_id is not None and node.superseded_by is None:
            members.setdefault(node.category_id, []).append(node)
    found = []
    for category in store.categories():
        nodes = sorted(members.get(category.id, []), key=lambda n: (-n.confidence, n.id))
        found.append({"id": category.id, "label": cut(category.label, 80), "size": category.member_count,
                      "stability": round(category.stability, 3), "parent": category.parent_id,
                      "members": [[n.id, cut(n.content, 160)] for n in nodes[:MAX_MEMBERS]],
                      "more": max(0, len(nodes) - MAX_MEMBERS)})
    return found


def graph_data(store: kovra.Kovra, snapshot: Snapshot) -> dict[str, Any]:
    index: dict[tuple[str, int], int] = {}
    nodes: list[dict[str, Any]] = []
    edges = []
    for row in snapshot.strongest_links():
        ends = ((row["source_type"], row["source_id"]), (row["target_type"], row["target_id"]))
        new = [end for end in dict.fromkeys(ends) if end not in index]
        if len(nodes) + len(new) > MAX_GRAPH_NODES:
            continue
        for kind, node_id in new:
            try:
                label = store.node_content(kind, node_id)
            except (RuntimeError, ValueError):
                label = None
            index[(kind, node_id)] = len(nodes)
            nodes.append({"type": kind, "id": node_id, "label": cut(label or f"{kind} #{node_id}", LABEL_CUT)})
        edges.append({"s": index[ends[0]], "t": index[ends[1]], "w": round(row["forward_weight"], 4),
                      "type": row["link_type"]})
    return {"nodes": nodes, "edges": edges, "links_total": store.status().link_count}


def page_data(store: kovra.Kovra, snapshot: Snapshot, *, store_name: str, encrypted: bool) -> dict[str, Any]:
    """Everything the page shows, as one JSON-ready dict."""
    span = snapshot.date_range()
    knowledge, changes = knowledge_data(snapshot)
    scope_counts: dict[str, int] = {}
    for item in knowledge["items"]:
        for pair in item["scope"]:
            scope_counts[pair] = scope_counts.get(pair, 0) + 1
    return {
        "store": store_name, "encrypted": encrypted,
        "generated": iso(int(datetime.datetime.now(datetime.timezone.utc).timestamp())),
        "overview": {**status_dict(store.status()), "knowledge_by_type": store.knowledge_breakdown(),
                     "backlog": store.backlog(), "retention": store.retention(),
                     "first": span[0] if span else None, "last": span[1] if span else None,
                     "sessions": len(snapshot.sessions)},
        "sessions": session_data(snapshot),
        "knowledge": knowledge,
        "changes": changes,
        "categories": category_data(store, snapshot),
        "graph": graph_data(store, snapshot),
        "scopes": [{"label": label, "nodes": count} for label, count in sorted(scope_counts.items())],
    }


def script_json(value: Any) -> str:
    """JSON that cannot end the <script> element holding it, whatever the memories say."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def render(data: dict[str, Any]) -> str:
    """The page as one HTML document."""
    style = (HERE / "inspect_page.css").read_text(encoding="utf-8")
    script = (HERE / "inspect_page.js").read_text(encoding="utf-8")
    title = html.escape(f"kovra memory: {data['store']}")
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">\n'
            f'<meta http-equiv="Content-Security-Policy" content="{CSP}">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f'<title>{title}</title>\n<style>\n{style}</style></head>\n<body>\n'
            f'<noscript>This page draws the memory with its inline script: allow scripts for this file.</noscript>\n'
            f'<div id="app"></div>\n'
            f'<script type="application/json" id="kovra-data">{script_json(data)}</script>\n'
            f'<script>\n{script}</script>\n</body></html>\n')


def write_page(store: kovra.Kovra, target: pathlib.Path, *, store_name: str, encrypted: bool) -> dict[str, Any]:
    """Reads the store, writes the page to `target` (mode 0600, atomically);
    returns what was written: its size and how much of the store it shows."""
    snapshot = Snapshot(strongest=LINKS_READ).read(store, "reading the store for the page")
    with Progress("drawing the page", 3) as progress:
        data = page_data(store, snapshot, store_name=store_name, encrypted=encrypted)
        progress.advance()
        document = render(data).encode("utf-8")
        progress.advance()
        with private_output(target, what_for="the page") as out:
            out.write(document)
        progress.advance()
    return {"bytes": len(document), "knowledge_shown": len(data["knowledge"]["items"]),
            "sessions_aggregated": data["sessions"]["aggregated"],
            "graph_nodes": len(data["graph"]["nodes"]), "changes_shown": len(data["changes"])}
