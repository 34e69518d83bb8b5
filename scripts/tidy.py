#!/usr/bin/env python3
"""clang-tidy over a compile database, with a cache of each unit's result.

    tidy.py ROOT DATABASE

Runs TIDY (default clang-tidy-19) on every entry of DATABASE (a compile_commands.json) and
prints each finding once, as "path:line:col: warning: text [check]" with the path relative
to ROOT. Exit status: 0 clean, 1 findings or a unit that clang-tidy could not check.

A unit's result is kept under the sha256 of what decides it: the text the preprocessor
makes of the unit (clang++ of the same version, same flags), the unit's flags, the
clang-tidy version, the tree's .clang-tidy and the extra arguments; the path of the tree
is taken out, so clones share results. A unit is parsed again only when one of those
changed. The cache is TIDY_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/ovalink-tidy),
outside the tree like ccache's; results unused for 30 days are removed.

TIDY_JOBS sets the parallel jobs (default: the processors this process may run on).
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

TIDY = os.environ.get("TIDY", "clang-tidy-19")
# The preprocessor of the same release as clang-tidy: what it makes is what tidy parses.
PREPROCESSOR = os.environ.get("TIDY_PREPROCESSOR", "clang++-19")
# Asio enables co_await for clang only when it sees the old coroutine TS macro; the g++
# warning options of the database mean nothing to clang.
EXTRA_ARGS = ["-DASIO_HAS_CO_AWAIT=1", "-Wno-unknown-warning-option"]
KEEP_DAYS = 30
FINDING = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*)$")
ROOT_MARK = "@ROOT@"


def cache_dir():
    if os.environ.get("TIDY_CACHE"):
        return os.environ["TIDY_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return os.path.join(base, "ovalink-tidy")


def unit_flags(entry):
    """The entry's compiler arguments without the compiler, the source and the output."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    flags, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg in ("-c", "-MD", "-MMD") or arg == entry["file"]:
            continue
        else:
            flags.append(arg)
    return flags


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, errors="replace")


def unit_key(entry, flags, fixed, root):
    """The cache key of one unit, or None when the preprocessor fails (tidy then runs)."""
    pre = run([PREPROCESSOR, *flags, *EXTRA_ARGS, "-E", entry["file"]], entry["directory"])
    if pre.returncode != 0:
        return None
    digest = hashlib.sha256(fixed)
    for part in (" ".join(flags), entry["file"], pre.stdout):
        digest.update(b"\0" + part.replace(root, ROOT_MARK).encode())
    return digest.hexdigest()


def tidy_unit(entry, flags):
    """clang-tidy's output for one unit and whether it could check it."""
    cmd = [TIDY, "--quiet", *(f"--extra-arg={a}" for a in EXTRA_ARGS), entry["file"], "--", *flags]
    done = run(cmd, entry["directory"])
    return done.stdout + done.stderr, done.returncode == 0


def findings_of(text, root):
    """The finding lines of clang-tidy's output, each path relative to the tree."""
    found = []
    for line in text.splitlines():
        m = FINDING.match(line)
        if not m:
            continue
        # Headers are reached through build/*/include links: name them by their place.
        path = os.path.relpath(os.path.realpath(m.group(1)), root)
        found.append(f"{path}:{m.group(2)}:{m.group(3)}: {m.group(4)}: {m.group(5)}")
    return found


def store(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "w") as out:
        out.write(text)
    os.replace(tmp, path)


def prune(cache):
    limit = time.time() - KEEP_DAYS * 86400
    for folder, _, files in os.walk(cache):
        for name in files:
            path = os.path.join(folder, name)
            try:
                if os.path.getmtime(path) < limit:
                    os.remove(path)
            except OSError:
                pass


def check(root, entry, fixed, cache):
    """(findings, failure text or None, whether the result came from the cache)."""
    flags = unit_flags(entry)
    key = unit_key(entry, flags, fixed, root)
    path = os.path.join(cache, key[:2], key) if key else None
    if path and os.path.exists(path):
        os.utime(path)
        with open(path) as cached:
            return json.load(cached)["findings"], None, True
    output, ok = tidy_unit(entry, flags)
    found = findings_of(output, root)
    if not ok:
        return found, output, False
    if path:
        store(path, json.dumps({"file": os.path.relpath(entry["file"], root), "findings": found}))
    return found, None, False


def main():
    root, database = os.path.realpath(sys.argv[1]), sys.argv[2]
    entries = json.load(open(database))
    version = run([TIDY, "--version"], root).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as config:
        fixed = version.encode() + b"\0" + config.read() + b"\0" + " ".join(EXTRA_ARGS).encode()
    cache = cache_dir()
    jobs = int(os.environ.get("TIDY_JOBS") or len(os.sched_getaffinity(0)))
    started = time.monotonic()

    findings, failed, cached = [], [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(lambda e: (e, check(root, e, fixed, cache)), entries)
        for entry, (found, failure, hit) in results:
            cached += hit
            findings += [f for f in found if f not in findings]
            if failure is not None:
                failed.append((os.path.relpath(entry["file"], root), failure))
    prune(cache)

    took = time.monotonic() - started
    print(f"lint: clang-tidy: {len(entries)} units, {cached} from the cache ({cache}), "
          f"{len(entries) - cached} checked; {took:.0f} s with {jobs} jobs")
    if findings:
        print("lint: clang-tidy findings:", file=sys.stderr)
        for f in findings:
            print(f"  {f}", file=sys.stderr)
    for path, output in failed:
        print(f"lint: clang-tidy could not check {path}:", file=sys.stderr)
        print("    " + output.strip().replace("\n", "\n    "), file=sys.stderr)
    return 1 if findings or failed else 0


if __name__ == "__main__":
    sys.exit(main())
