#!/usr/bin/env python3
"""Where a build's time went, from Ninja's log of it (BUILD_DIR/.ninja_log).

    python3 scripts/build_times.py [BUILD_DIR] [--top N]

Prints the sum of the steps' durations (CPU-bound steps on 2 cores: about twice the wall
time), split into compiles, links and the rest; the heaviest compiles and links; and how
many executables link the static gRPC stack (from BUILD_DIR/build.ninja). Only the last
build of each output counts, as Ninja itself keeps it."""

import argparse
import os
import re
import sys


def read_log(build_dir):
    steps = {}
    with open(os.path.join(build_dir, ".ninja_log"), encoding="utf-8") as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{build_dir}/.ninja_log is not a Ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _, output, _ = parts
            steps[output] = int(end) - int(start)
    return steps


def kind(output):
    if output.endswith(".o"):
        return "compile"
    if output.endswith(".a"):
        return "archive"
    if "/" in output and "." not in os.path.basename(output) or output.startswith(("bin/", "tests/")):
        return "link"
    return "other"


def grpc_linked(build_dir):
    """Executables whose link line names the static gRPC++ archive."""
    count = 0
    try:
        with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    for block in re.split(r"\n(?=build )", text):
        if block.startswith("build ") and "CXX_EXECUTABLE_LINKER" in block.split("\n", 1)[0]:
            if "libgrpc++.a" in block:
                count += 1
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=15)
    args = ap.parse_args()
    steps = read_log(args.build_dir)
    by_kind = {}
    for out, ms in steps.items():
        k = kind(out)
        n, total = by_kind.get(k, (0, 0))
        by_kind[k] = (n + 1, total + ms)
    total = sum(ms for ms in steps.values())
    print(f"{len(steps)} steps, {total / 1000:.0f} s of step time")
    for k, (n, ms) in sorted(by_kind.items(), key=lambda kv: -kv[1][1]):
        print(f"  {k:8} {n:4} steps {ms / 1000:8.1f} s  ({100 * ms / max(total, 1):.0f}%)")
    for k in ("compile", "link"):
        print(f"heaviest {k}s:")
        ranked = sorted((ms, out) for out, ms in steps.items() if kind(out) == k)
        for ms, out in reversed(ranked[-args.top:]):
            print(f"  {ms / 1000:7.1f} s  {out}")
    linked = grpc_linked(args.build_dir)
    if linked is not None:
        print(f"executables linking the static gRPC stack: {linked}")


if __name__ == "__main__":
    main()
