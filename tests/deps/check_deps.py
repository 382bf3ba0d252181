#!/usr/bin/env python3
"""Checks the direction of dependencies between the project's modules.

Reads every #include "..." of our own code and compares the module edges with allowed_deps.txt:
- nothing under pkg/ includes daemon/, cmd/ or testbed/;
- pkg/base includes only itself;
- no area of the application layer (daemon/<area>) includes the program (cmd/);
- every edge between two pkg modules, between two daemon areas, from a daemon area or the
  program into pkg/, and from testbed/ into pkg/ or daemon/, that is not pkg/base must be listed,
  so a new edge is a decision somebody wrote down; the daemon areas' listed edges form no circle
  and are all taken;
- tests may also use the test helpers (daemon/testing), the fakes of pkg/, the lab (testbed/)
  and the edges listed with "(tests)".
Prints each offending include and exits 1.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    parts = path.split("/")
    if parts[0] == "pkg" and len(parts) > 2:
        return "pkg/" + parts[1]
    if parts[0] in ("cmd", "daemon", "testbed", "fuzz", "bench", "tests") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return None


def circles(edges):
    """The circles among the listed edges, one message each."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, []).append(b)
    found, state = [], {}

    def visit(node, path):
        state[node] = "open"
        for nxt in graph.get(node, []):
            if state.get(nxt) == "open":
                found.append("allowed_deps.txt: circle " + " -> ".join(path[path.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    return found


def main(root):
    allowed, for_tests = set(), set()
    with open(os.path.join(root, "tests/deps/allowed_deps.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                tests_only = line.endswith("(tests)")
                a, b = line.removesuffix("(tests)").split("->")
                (for_tests if tests_only else allowed).add((a.strip(), b.strip()))
    bad, used, used_by_code = [], set(), set()
    bad += circles(sorted((a, b) for a, b in allowed if a.startswith("daemon/")
                          and b.startswith("daemon/")))
    for top in ("pkg", "daemon", "cmd", "testbed"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            if "node_modules" in dirpath:
                continue
            for name in files:
                if not name.endswith((".h", ".cc")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                src = module_of(rel)
                test_file = name.endswith("_test.cc")
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    dst = module_of(inc)
                    if dst is None or dst == src:
                        continue
                    used.add((src, dst))
                    if not test_file:
                        used_by_code.add((src, dst))
                    if src.startswith("pkg/") and not dst.startswith("pkg/"):
                        if not (test_file and dst.startswith("testbed/")):
                            bad.append(f"{rel}: {inc} (pkg code must not include {dst})")
                        continue
                    if src == "pkg/base":
                        bad.append(f"{rel}: {inc} (pkg/base depends on nothing of ours)")
                        continue
                    if src.startswith("daemon/") and dst.startswith("cmd/"):
                        bad.append(f"{rel}: {inc} (a daemon area must not include the program)")
                        continue
                    if dst == "pkg/base":
                        continue
                    if test_file and (dst.startswith("testbed/") or dst == "daemon/testing" or
                                      (dst.startswith("pkg/") and not src.startswith("pkg/"))):
                        continue
                    if test_file and (src, dst) in for_tests:
                        continue
                    if (src, dst) not in allowed and (src.split("/")[0], dst) not in allowed:
                        bad.append(f"{rel}: {inc} (edge {src} -> {dst} not in allowed_deps.txt)")
    # The application layer's list says what its areas use: an edge nobody takes any more goes.
    for a, b in sorted((allowed - used_by_code) | (for_tests - used)):
        if a.startswith("daemon/") or a.startswith("cmd/"):
            only = " by code (tests only: mark it (tests))" if (a, b) in used else ""
            bad.append(f"allowed_deps.txt: {a} -> {b} is listed but no longer taken{only}")
    for b in bad:
        print(b)
    print(f"{0 if bad else 1} passed, {1 if bad else 0} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
