"""The ratios of the timing table as a bar chart (matplotlib, when it imports)."""

from __future__ import annotations

from pathlib import Path

import cases as case_table
from harness import TARGET_RATIO, note
from timings import ratio_text


def plot(summary: dict, path: Path) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError as error:
        note(f"matplotlib does not import ({error}): no chart")
        return
    colours = {
        case_table.FLOOR: "#777777",
        case_table.NATIVE: "#1f77b4",
        case_table.REFERENCE: "#2ca02c",
        case_table.PEER: "#d62728",
    }
    entries = list(summary.values())
    figure, axes = pyplot.subplots(figsize=(10, 0.42 * len(entries) + 1.5))
    positions = range(len(entries))[::-1]
    axes.barh(
        list(positions),
        [e["ratio"] for e in entries],
        color=[colours.get(e["group"], "#999999") for e in entries],
    )
    axes.set_yticks(list(positions), [e["label"] for e in entries], fontsize=8)
    axes.set_xscale("log")
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.axvline(TARGET_RATIO, color="#1f77b4", linewidth=0.8, linestyle="--")
    for position, entry in zip(positions, entries, strict=True):
        axes.text(
            entry["ratio"] * 1.05,
            position,
            f"{ratio_text(entry['ratio'])}x",
            va="center",
            fontsize=7,
        )
    axes.set_xlim(0.8, max(e["ratio"] for e in entries) * 2)
    from matplotlib.patches import Patch

    names = {
        case_table.FLOOR: "floor",
        case_table.NATIVE: "quorvanix",
        case_table.REFERENCE: "references",
        case_table.PEER: "rate limiters from PyPI",
    }
    handles = [Patch(color=colour, label=names[group]) for group, colour in colours.items()]
    handles.append(
        matplotlib.lines.Line2D(
            [], [], color="#1f77b4", linestyle="--", label=f"target {TARGET_RATIO}x"
        )
    )
    axes.legend(handles=handles, loc="upper right", fontsize=8)
    axes.set_xlabel("time per call / time of monotonic() in the same process (log scale)")
    axes.set_title("Cost of one rate-limit check, as a multiple of one clock read")
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    print(f"chart: {path}")
