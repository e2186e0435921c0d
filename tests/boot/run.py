#!/usr/bin/env python3
"""Runs QEMU boot tests by name: run.py --build-dir DIR TEST... (shell patterns allowed; no name
runs them all). --list prints "name<TAB>timeout<TAB>needed files..." for CMake; --warm makes the
shared warmed OVMF variable store. Each test gets a fresh temporary directory, removed afterwards
unless VB_KEEP=1 (or VB_KEEP=failed) is set."""

import argparse
import fnmatch
import shutil
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import bed, varstore  # noqa: E402
from harness.build import Build  # noqa: E402
import tests  # noqa: E402,F401  (registers the tests)


def run_one(build: Build, test: bed.RegisteredTest) -> bool:
    missing = [str(build.output(n)) for n in test.needs if not build.output(n).exists()]
    if missing:
        print(f"FAIL {test.name}: not built: {', '.join(missing)}", flush=True)
        return False
    workdir = Path(tempfile.mkdtemp(prefix=f"vb-boot-{test.name}-"))
    tb = bed.TestBed(build, test.name, workdir)
    started = time.monotonic()
    ok = False
    try:
        test.function(tb)
        ok = True
    except Exception:
        print(f"FAIL {test.name} ({time.monotonic() - started:.1f} s)", flush=True)
        traceback.print_exc(file=sys.stdout)
        print(tb.failure_report(), flush=True)
    else:
        boots = ", ".join(f"{b.elapsed:.1f}" for b in tb.boots)
        print(f"PASS {test.name} ({time.monotonic() - started:.1f} s; boots: {boots} s)", flush=True)
    keep = bed.keep_setting()
    if keep == "all" or (keep == "failed" and not ok):
        print(f"kept {workdir}", flush=True)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
        if not ok:
            print(f"(removed {workdir}; set VB_KEEP=failed to keep it)", flush=True)
    return ok


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", required=True, type=Path)
    ap.add_argument("--list", action="store_true", help="list the tests for CMake")
    ap.add_argument("--warm", action="store_true", help="make the warmed variable store")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    build = Build(args.build_dir.resolve())

    if args.list:
        for t in bed.REGISTRY.values():
            print("\t".join([t.name, str(t.timeout), *(str(build.output(n)) for n in t.needs)]))
        return 0
    if args.warm:
        return 0 if varstore.warmed_vars(build) else 1

    # CTest's names carry a "boot." prefix; accept them as they are shown there.
    patterns = [n.removeprefix("boot.") for n in args.names] or ["*"]
    selected = [t for name, t in bed.REGISTRY.items() if any(fnmatch.fnmatchcase(name, p) for p in patterns)]
    unknown = [p for p in patterns if not any(fnmatch.fnmatchcase(n, p) for n in bed.REGISTRY)]
    if unknown:
        print(f"no such test: {', '.join(unknown)}; known: {', '.join(bed.REGISTRY)}", file=sys.stderr)
        return 2
    failed = [t.name for t in selected if not run_one(build, t)]
    if len(selected) > 1:
        print(f"{len(selected) - len(failed)} of {len(selected)} passed" +
              (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
