"""The inspector's views printed for a terminal: every line fits in 80
columns (longer text is cut with an ellipsis), nothing is paged."""
from __future__ import annotations

import unicodedata
from typing import Any, TextIO

from .inspect_scope import scope_label

COLUMNS = 80
ELLIPSIS = "..."


def width(text: str) -> int:
    """Columns `text` takes on a terminal (wide East Asian characters take two)."""
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 0 if unicodedata.combining(ch) else 1
               for ch in text)


def fit(text: str, columns: int = COLUMNS) -> str:
    """`text` on one line (whitespace runs become one space, control
    characters dropped, the leading indent kept), cut to `columns` with an ellipsis."""
    indent = " " * (len(text) - len(text.lstrip(" ")))
    text = indent + " ".join("".join(ch for ch in text if ch.isprintable() or ch.isspace()).split())
    if width(text) <= columns:
        return text
    room, kept = columns - len(ELLIPSIS), []
    for ch in text:
        room -= width(ch)
        if room < 0:
            break
        kept.append(ch)
    return "".join(kept) + ELLIPSIS


def day(iso_time: str | None) -> str:
    return iso_time[:10] if iso_time else "-"


def minute(iso_time: str | None) -> str:
    return iso_time[:16].replace("T", " ") if iso_time else "-"


def line(out: TextIO, text: str) -> None:
    print(fit(text), file=out)


def node_lines(out: TextIO, node: dict[str, Any], indent: str = "") -> None:
    category = node["category"]["label"] if node["category"] else "uncategorised"
    scope = scope_label(node["scope"])
    line(out, f"{indent}#{node['id']} {node['node_type']} {node['confidence']:.2f} "
              f"observed {day(node['observed_at_iso'])} x{node['corroboration_count']} "
              f"[{category}]{' ' + scope if scope else ''}")
    line(out, f"{' ' * len(indent)}    {node['content']}")


def knowledge(view: dict[str, Any], out: TextIO) -> None:
    nodes = view["knowledge"]
    line(out, f"knowledge: {len(nodes)} of {view['matched']} shown, most confident first")
    for node in nodes:
        node_lines(out, node, "  ")


def changes(view: dict[str, Any], out: TextIO) -> None:
    line(out, f"changes: {len(view['changes'])} (oldest first)")
    for change in view["changes"]:
        old, new = change["old"], change["new"]
        line(out, f"  {day(change['at_iso'])}  #{old['id']} replaced by #{new['id']}")
        line(out, f"    was: {old['content']}")
        line(out, f"    now: {new['content']}")


def episode_line(out: TextIO, episode: dict[str, Any], indent: str) -> None:
    line(out, f"{indent}#{episode['id']} {minute(episode['timestamp_iso'])} {episode['session_id']} "
              f"{episode['role']}: {episode['content']}")


def links(view: dict[str, Any], out: TextIO) -> None:
    line(out, f"strongest links ({len(view['strongest_links'])}):")
    for link in view["strongest_links"]:
        source, target = link["source"], link["target"]
        line(out, f"  {link['weight']:.3f} {link['link_type']} {source['type']} #{source['id']} -> "
                  f"{target['type']} #{target['id']} ({target['content'] or '?'})")


def why(view: dict[str, Any], out: TextIO) -> None:
    if "episode" in view:
        episode_line(out, view["episode"], "episode ")
        line(out, f"knowledge drawn from it ({len(view['derived_knowledge'])}):")
        for node in view["derived_knowledge"]:
            node_lines(out, node, "  ")
    else:
        node_lines(out, view["node"], "node ")
        line(out, f"drawn from {len(view['source_episodes'])} turns:")
        for episode in view["source_episodes"]:
            episode_line(out, episode, "  ")
        if len(view["history"]) > 1:
            line(out, "history (newest first):")
            for version in view["history"]:
                line(out, f"  #{version['id']} {day(version['observed_at_iso'])} {version['content']}")
    links(view, out)


CHANNEL_NAMES = {"full_text": "words", "vector": "vector", "graph": "graph"}


def search(view: dict[str, Any], out: TextIO) -> None:
    line(out, f"search {view['query']!r}: {len(view['results'])} results, best first")
    for hit in view["results"]:
        found = "+".join(CHANNEL_NAMES.get(c, c) for c in hit["channels"])
        line(out, f"  {hit['rank']:>2}. {hit['score']:.4f} {found} {hit['node_type']} #{hit['node_id']} "
                  f"{day(hit['timestamp_iso'])}")
        line(out, f"      {hit['content']}")


def sessions(view: dict[str, Any], out: TextIO) -> None:
    line(out, f"sessions: {len(view['sessions'])} (oldest first)")
    for s in view["sessions"]:
        scope = scope_label(s["scope"])
        line(out, f"  {s['session_id']}  {s['turns']} turns  {minute(s['first_iso'])} - {minute(s['last_iso'])}"
                  f"{'  ' + scope if scope else ''}")


def retention_text(policy: dict[str, int | None]) -> str:
    """The retention policy in one phrase ("none" when nothing expires)."""
    kept = [f"{name} {value}" for name, value in policy.items() if value is not None]
    return ", ".join(kept) if kept else "none (nothing expires)"
