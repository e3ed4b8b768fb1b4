#!/usr/bin/env python3
"""Checks the "#include" lines of every file under a source folder.

Fails, listing each offence, on a cycle between units (a unit is a .cc with
the .h of the same stem) and on an include that runs up a layer. Include
paths are relative to the source folder.

Usage: includes.py [SOURCE_FOLDER]    (default: src)
"""

import re
import sys
from pathlib import Path

# Lowest first; a file may include its own layer or a lower one.
LAYERS = ["common", "exe/platform", "exe", "patch", "cli"]

# The one include allowed to run up a layer, with its reason.
ALLOWED_UPWARD = {
    # The commands read their names and options from the slots the parser fills.
    ("patch/commands.cc", "cli/operands.h"),
}

# Most cycles through a group of units listed before saying "and more".
MOST_CYCLES = 20

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    """The layer of a path relative to the source folder, or None."""
    parts = path.split("/")
    # The platform files move from exe/platform_* into exe/platform/; until
    # they have, both places are the platform layer.
    if len(parts) == 2 and parts[0] == "exe" and parts[1].startswith("platform_"):
        return LAYERS.index("exe/platform")
    best = None
    for index, prefix in enumerate(LAYERS):
        if path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(LAYERS[best]):
                best = index
    return best


def layer_name(index):
    return "src/%s/ (%d)" % (LAYERS[index], index)


def is_test(path):
    return path.endswith("_test.cc")


def unit_of(path):
    """The .cc and the .h of one stem are one unit."""
    for ext in (".cc", ".h"):
        if path.endswith(ext):
            return path[: -len(ext)]
    return path


def read_includes(root):
    """{file: [(line number, included path)]} for every file under root."""
    found = {}
    for file in sorted(root.rglob("*")):
        if not file.is_file():
            continue
        name = file.relative_to(root).as_posix()
        lines = []
        text = file.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match:
                lines.append((number, match.group(1)))
        found[name] = lines
    return found


def layer_offences(includes, shown):
    offences = []
    for name, lines in includes.items():
        own = layer_of(name)
        if own is None:
            if not lines and not name.endswith((".cc", ".h")):
                continue
            offences.append("%s: lies in no layer" % shown(name))
            continue
        # Tests may include anything: they reach into whatever layer they
        # test, and the end-to-end runner lives outside src/.
        if is_test(name):
            continue
        for number, target in lines:
            theirs = layer_of(target)
            if theirs is None:
                offences.append(
                    '%s:%d: "%s" lies in no layer' % (shown(name), number, target)
                )
            elif theirs > own and (name, target) not in ALLOWED_UPWARD:
                offences.append(
                    '%s:%d: "%s" runs up from %s to %s'
                    % (shown(name), number, target, layer_name(own), layer_name(theirs))
                )
    return offences


def unit_graph(includes):
    """{unit: {unit: (file, line, path)}}: one include that makes each edge."""
    graph = {unit_of(name): {} for name in includes}
    for name, lines in sorted(includes.items()):
        source = unit_of(name)
        for number, target in lines:
            if target not in includes:
                continue
            dest = unit_of(target)
            if dest != source and dest not in graph[source]:
                graph[source][dest] = (name, number, target)
    return graph


def strong_components(graph):
    """Tarjan's strongly connected components, without recursion."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    components = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(sorted(component))
    return components


def simple_cycles(graph, component, most):
    """Up to `most` cycles in a component, each starting at its least unit."""
    members = set(component)
    cycles = []
    for start in component:
        # Cycles through a smaller unit were found from that unit already.
        allowed = {m for m in members if m >= start}
        path = [start]
        on_path = {start}
        work = [iter(sorted(d for d in graph[start] if d in allowed))]
        while work:
            child = next(work[-1], None)
            if child is None:
                work.pop()
                on_path.discard(path.pop())
                continue
            if child == start:
                cycles.append(list(path))
                if len(cycles) > most:
                    return cycles
            elif child not in on_path:
                path.append(child)
                on_path.add(child)
                work.append(iter(sorted(d for d in graph[child] if d in allowed)))
    return cycles


def cycle_offences(graph, shown):
    offences = []
    for component in strong_components(graph):
        if len(component) < 2:
            continue
        cycles = simple_cycles(graph, component, MOST_CYCLES)
        for cycle in cycles[:MOST_CYCLES]:
            lines = ["cycle: " + " -> ".join(shown(u) for u in cycle + cycle[:1])]
            for source, dest in zip(cycle, cycle[1:] + cycle[:1]):
                file, number, target = graph[source][dest]
                lines.append('  %s:%d: "%s"' % (shown(file), number, target))
            offences.append("\n".join(lines))
        if len(cycles) > MOST_CYCLES:
            offences.append(
                "cycle: and more through %s" % ", ".join(map(shown, component))
            )
    return offences


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    if not root.is_dir():
        print("includes: %s is not a folder" % root, file=sys.stderr)
        return 2
    includes = read_includes(root)

    def shown(name):
        return "%s/%s" % (root.as_posix(), name)

    offences = layer_offences(includes, shown)
    offences += cycle_offences(unit_graph(includes), shown)
    for offence in offences:
        print(offence)
    if offences:
        print("include check found %d problems" % len(offences))
        return 1
    print("include check passed (%d files)" % len(includes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
