"""What a fleet run did: one outcome per store, the summary table and the JSON document."""
from __future__ import annotations

import json
from collections import Counter
from dataclasses import asdict, dataclass, field
from typing import Any

DONE, BUSY, FAILED, INTERRUPTED = "done", "busy", "failed", "interrupted"
STATUSES = (DONE, BUSY, FAILED, INTERRUPTED)

PATHS_SHOWN_PER_REASON = 10   # the summary lists this many stores per reason; the JSON lists them all


@dataclass
class StoreOutcome:
    """How one store ended: `status` is "done", "busy" (still locked after every try), "failed"
    (with `reason`) or "interrupted" (the run stopped before its outcome came back; the store
    is consistent, each stage being one transaction). `counts` sums the numbers of every try's
    reports; `seconds` is the time the workers spent on it."""
    path: str
    status: str
    reason: str | None = None
    counts: dict[str, int] = field(default_factory=dict)
    tries: int = 0
    seconds: float = 0.0
    provider: str | None = None


@dataclass
class FleetReport:
    """The outcome of every store of a run, in the order the stores were given."""
    operation: str
    outcomes: list[StoreOutcome]
    workers: int = 0
    seconds: float = 0.0           # from the first store sent to the last outcome
    startup_seconds: float = 0.0   # starting a local cluster (0 with a given client)
    interrupted: bool = False

    def with_status(self, status: str) -> list[StoreOutcome]:
        return [o for o in self.outcomes if o.status == status]

    @property
    def done(self) -> list[StoreOutcome]:
        return self.with_status(DONE)

    @property
    def busy(self) -> list[StoreOutcome]:
        return self.with_status(BUSY)

    @property
    def failed(self) -> list[StoreOutcome]:
        return self.with_status(FAILED)

    @property
    def ok(self) -> bool:
        """Whether every store is done."""
        return len(self.done) == len(self.outcomes) and not self.interrupted

    def totals(self) -> dict[str, int]:
        """Every report field summed over all stores (finished stages of unfinished stores included)."""
        total: Counter[str] = Counter()
        for outcome in self.outcomes:
            total.update(outcome.counts)
        return dict(sorted(total.items()))

    def to_dict(self) -> dict[str, Any]:
        return {
            "operation": self.operation,
            "stores": len(self.outcomes),
            **{status: len(self.with_status(status)) for status in STATUSES},
            "interrupted_run": self.interrupted,
            "workers": self.workers,
            "seconds": round(self.seconds, 3),
            "startup_seconds": round(self.startup_seconds, 3),
            "totals": self.totals(),
            "outcomes": [asdict(o) for o in self.outcomes],
        }

    def to_json(self) -> str:
        """The whole report as one JSON document."""
        return json.dumps(self.to_dict(), indent=2)

    def summary(self) -> str:
        """The table printed at the end of a run."""
        n = len(self.outcomes)
        head = f"kovra-fleet {self.operation}: {n} store{'s' if n != 1 else ''} in {self.seconds:.1f} s"
        if self.workers:
            head += f" on {self.workers} worker{'s' if self.workers != 1 else ''}"
        if self.interrupted:
            head += " (interrupted)"
        lines = [head]
        for status in STATUSES:
            count = len(self.with_status(status))
            if count or status != INTERRUPTED:
                lines.append(f"  {status:<12}{count:>9}")
        for status in (BUSY, FAILED):
            outcomes = self.with_status(status)
            if outcomes:
                lines.append(f"{status}:")
                lines.extend(_by_reason(outcomes, show_tries=status == BUSY))
        interrupted = self.with_status(INTERRUPTED)
        if interrupted:
            lines.append(f"not finished (consistent; run again to finish): {len(interrupted)} stores")
        without_model = sum(1 for o in self.outcomes if o.provider == "none" and o.status == DONE)
        if without_model:
            lines.append(f"note: {without_model} stores had no provider on their worker: their episodes wait "
                         f"for a run with one (episodes_waiting); the other stages ran")
        totals = self.totals()
        if totals:
            width = max(len(name) for name in totals)
            lines.append("totals:")
            lines.extend(f"  {name:<{width}} {value:>12}" for name, value in totals.items())
        return "\n".join(lines)


def _by_reason(outcomes: list[StoreOutcome], show_tries: bool) -> list[str]:
    reasons: dict[str, list[StoreOutcome]] = {}
    for outcome in outcomes:
        reasons.setdefault(outcome.reason or "?", []).append(outcome)
    lines = []
    for reason, group in sorted(reasons.items(), key=lambda item: (-len(item[1]), item[0])):
        tries = max(o.tries for o in group)
        after = f" (after {tries} {'tries' if tries != 1 else 'try'})" if show_tries else ""
        lines.append(f"  {len(group)} x {reason}{after}")
        lines.extend(f"      {o.path}" for o in group[:PATHS_SHOWN_PER_REASON])
        if len(group) > PATHS_SHOWN_PER_REASON:
            lines.append(f"      ... and {len(group) - PATHS_SHOWN_PER_REASON} more (--json lists them all)")
    return lines
