#!/usr/bin/env python3
"""Fails when a unit reaches, directly or through the headers it includes, a
unit its layer must not know: the catalog knows no server, store or GitLab;
the store no server or GitLab; the GitLab client no server or store; the AI
features no server or store; the guards no server."""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

LAYERS = {
    "catalog": ["skill", "health", "agents", "search"],
    "store": ["store"],
    "gitlab": ["gitlab", "gitlab_mirror", "gitlab_probe", "httpclient"],
    "ai": ["ai", "advise"],
    "guards": ["abuse", "identity"],
}
FORBIDDEN = {
    "catalog": ["server", "store", "gitlab"],
    "store": ["server", "gitlab"],
    "gitlab": ["server", "store"],
    "ai": ["server", "store"],
    "guards": ["server"],
}

CONFIG_READERS = {"config", "main", "server", "probe"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)\.h"', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8")) if path.exists() else []


def reach(unit):
    """Units reached from unit's header and source, with the chain to each."""
    seen = {}
    todo = [(u, [unit, u]) for f in (unit + ".h", unit + ".cpp") for u in includes(SRC / f) if u != unit]
    while todo:
        u, chain = todo.pop()
        if u in seen:
            continue
        seen[u] = chain
        todo += [(v, chain + [v]) for v in includes(SRC / (u + ".h")) if v not in seen and v != unit]
    return seen


def main():
    bad = []
    for layer, units in LAYERS.items():
        for unit in units:
            if not (SRC / (unit + ".h")).exists() and not (SRC / (unit + ".cpp")).exists():
                bad.append(f"{unit}: listed in layer {layer} but not found in src/")
                continue
            reached = reach(unit)
            for f in FORBIDDEN[layer]:
                if f in reached:
                    bad.append(f"{unit} ({layer}) must not include {f}: " + " -> ".join(reached[f]))
    for path in sorted(SRC.glob("*.[ch]*")):
        unit = path.stem
        if unit not in CONFIG_READERS and "config" in includes(path):
            bad.append(f"{path.name} must not include config: only main and the wiring read the configuration")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
