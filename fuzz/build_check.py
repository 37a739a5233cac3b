#!/usr/bin/env python3
"""The fuzz option leaves the normal build alone: with it off, no source is compiled for the fuzzer or
with its sanitizers and no fuzz program is built; with it on, a compiler other than clang is refused
at configure time with a clear message."""
import json
import os
import subprocess
import sys
import tempfile

source_dir, binary_dir = sys.argv[1], sys.argv[2]

with open(os.path.join(binary_dir, "compile_commands.json")) as f:
    commands = json.load(f)
fuzz_dir = os.path.join(source_dir, "fuzz") + os.sep
bad = [c["file"] for c in commands if "-fsanitize=fuzzer" in c["command"] or c["file"].startswith(fuzz_dir)]
if bad:
    sys.exit(f"the normal build compiles for the fuzzer: {bad[:5]}")
if not commands:
    sys.exit("no compile commands: nothing was checked")

with tempfile.TemporaryDirectory() as scratch:
    run = subprocess.run(
        ["cmake", "-S", source_dir, "-B", scratch, "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++",
         "-DZELK_BUILD_FUZZ=ON"], capture_output=True, text=True)
    if run.returncode == 0 or "ZELK_BUILD_FUZZ needs clang" not in run.stderr:
        sys.exit(f"a gcc configuration with the fuzz option was not refused:\n{run.stdout}\n{run.stderr}")
print(f"{len(commands)} compile commands without fuzzer flags; gcc with ZELK_BUILD_FUZZ refused")
