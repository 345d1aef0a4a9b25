"""Coffrelis against zopfli and 7-Zip, and against the floors of its own work.

What one run compares (bash bench/run.sh, the default scope):
- samples, 8 MiB each: the kernel source (the tar's first 8 MiB), C headers,
  the LLVM library's start: ours against zopfli (pigz -K -11 -I 15 -p 1)
  and 7zz -mx9;
- whole corpora: the kernel tar's first --kernel-mib MiB (32 by default; 256
  is the team's large corpus, where zopfli alone takes half an hour or more)
  and the LLVM library: ours on every core, on one, and told of 64 (for its
  memory), against zopfli, 7zz -mx9 and zip -9; ours on 2 CPUs too, the
  plan of large chunks nearest the memory budget;
- 5,000 small texts: ours against level-12 compression plus the safe steps
  in one process (bench/safe_steps.c built as compress_steps, with the
  engine's own libdeflate);
- 1,000 one-byte files, a DELETE job: ours against the bare safe steps;
- a 4 GiB + 1 byte file: ours alone, for its memory and ZIP64;
- the varied samples, 8 MiB each of many kinds (corpus.varied: sources of
  several languages, device trees and generated tables, documentation, a
  log, headers, binaries at several offsets, tar slices): ours on 2 CPUs
  against zopfli and 7zz -mx9, the peers side by side on a CPU each, with
  the worst and the median of ours over each.
--targets measures only the rows the targets compare (no zopfli on the whole
corpora, no ours on one CPU on the LLVM library); --others adds pigz -K -9,
pigz -K -11, Python's zipfile and a set of 400 files compressed already, for
context.

Every tool gets the same input files and makes one archive per file; each
run records the archive bytes, the entries' deflate payload (entries.py),
the wall time, the CPU time (user + sys) and the peak RSS. Ours and the
floors run --runs times (3), the other tools, single-threaded or steady and
some of them slow, --other-runs times (1); rows give medians, and targets.py
prints PASS/MISS lines, each from rows measured in this run.
"""
import argparse
import concurrent.futures
import os
import queue
import shutil
import subprocess
import sys
import time
from pathlib import Path

import corpus
import entries
import report
import targets
from targets import COMPRESS_FLOOR, ONE_CPU, SAFE_STEPS, SHIM_CPUS, SHIMMED, TWO_CPUS

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
BIN = BUILD / "bin"
MiB = corpus.MiB
# ours 1 CPU and ours 2 CPUs run under taskset: the engine plans for the CPUs it may use.
PINNED = {ONE_CPU: sorted(os.sched_getaffinity(0))[:1], TWO_CPUS: sorted(os.sched_getaffinity(0))[:2]}

# The other tools run as one shell loop over the files, as a user's script
# would; `set -e` stops a loop whose tool fails, so the failure shows.
LOOPS = {
    "zopfli": 'pigz -K -11 -I 15 -p 1 -c -- "$f" > "$out/${f%.*}.zip"',
    "7zz -mx9": '7zz a -tzip -mx9 -bso0 -bsp0 -- "$out/${f%.*}.zip" "$f"',
    "zip -9": 'zip -9 -j -q "$out/${f%.*}.zip" "$f"',
    "pigz -K -9": 'pigz -K -9 -c -- "$f" > "$out/${f%.*}.zip"',
    "pigz -K -11": 'pigz -K -11 -c -- "$f" > "$out/${f%.*}.zip"',
}
# Python's zipfile: one process, one archive per file.
PYZIP = """import pathlib, sys, zipfile
out, exts = pathlib.Path(sys.argv[1]), set(sys.argv[2:])
for f in sorted(pathlib.Path('.').iterdir()):
    if f.suffix[1:] in exts:
        with zipfile.ZipFile(out / (f.stem + '.zip'), 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            z.write(f, f.name)
"""
# The floors (bench/safe_steps.c), one process for all the files: unnamed
# file, write, fsync, link, fsync of the folder, per file; the first also
# compresses each file at level 12 with the engine's libdeflate, with a CRC-32.
FLOORS = {COMPRESS_FLOOR: "compress_steps", SAFE_STEPS: "safe_steps"}
TOOLS = ["ours", ONE_CPU, TWO_CPUS, SHIMMED, "zopfli", "7zz -mx9", "zip -9", "pigz -K -9", "pigz -K -11",
         "zipfile 9", COMPRESS_FLOOR, SAFE_STEPS]
# Ours, and the floors it is held to, run --runs times; the other tools
# --other-runs times: zopfli takes 5 to 20 s a MiB on one thread, 7zz -mx9 a
# tenth of that, and one-threaded tools vary little from run to run.
REPEATED = {"ours", ONE_CPU, TWO_CPUS, SHIMMED, COMPRESS_FLOOR, SAFE_STEPS}

# The tools of each input set, by the scope that adds them: "targets", the
# rows the targets compare; "default", what else a normal run compares (zopfli
# on the whole corpora, ours on one CPU on the LLVM library: no target needs
# them); "others", the other tools, for context. A scope holds those before it.
SCOPES = ["targets", "default", "others"]
OTHERS = ["zip -9", "pigz -K -9", "pigz -K -11", "zipfile 9"]
PLAN = {
    "samples": {"targets": ["ours", "zopfli", "7zz -mx9"]},
    "kernel": {"targets": ["ours", ONE_CPU, TWO_CPUS, SHIMMED, "7zz -mx9", "zip -9"],
               "default": ["zopfli"], "others": OTHERS},
    "llvm": {"targets": ["ours", TWO_CPUS, SHIMMED, "7zz -mx9", "zip -9"], "default": [ONE_CPU, "zopfli"],
             "others": OTHERS},
    "small": {"targets": ["ours", COMPRESS_FLOOR], "others": [ONE_CPU, "7zz -mx9"] + OTHERS},
    "tiny": {"targets": ["ours", SAFE_STEPS]},
    "compressed": {"others": ["ours", ONE_CPU, "7zz -mx9"] + OTHERS},
    # Many samples of several kinds, where the weak inputs show: ours on 2 CPUs, the peers side by side.
    "varied": {"targets": [TWO_CPUS, "zopfli", "7zz -mx9"]},
}
CORPORA = list(PLAN)
# What targets.py checks on each.
ROLE = {"samples": "sample", "kernel": "whole", "llvm": "whole", "small": "small", "tiny": "tiny",
        "compressed": "compressed", "varied": "varied"}


def tools_for(key, scope, chosen):
    """The tools that measure input set `key` in a run of this scope, among those chosen."""
    wanted = {t for s in SCOPES[: SCOPES.index(scope) + 1] for t in PLAN[key].get(s, [])}
    return [t for t in TOOLS if t in wanted and t in chosen]


def measure(cmd, cwd, log, env=None):
    """Runs cmd; returns exit code, wall s, CPU s and peak RSS KiB of it and its children."""
    # GNU time measures CPU and RSS, not our own wait4: a process forked from this
    # Python keeps Python's RSS high-water mark across exec, which would hide
    # small peaks. For a shell loop, time reports the largest RSS among the
    # loop's processes (zip, pigz, 7zz), each a child of the small shell.
    stats = Path(log.name).with_suffix(".time")
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", str(stats), "--"] + cmd,
                           cwd=cwd, stdout=log, stderr=subprocess.STDOUT, env=env)
    wall = time.perf_counter() - start
    user, system, rss = stats.read_text().split("\n")[-2].split()  # last line: after any exit note
    return code, wall, float(user) + float(system), int(rss)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def linked_inputs(c, work, slot=""):
    """A fresh run folder holding the set's files as hard links: no copy to make."""
    out = fresh(work / "run" / f"ours{slot}")
    for f in c.files:
        os.link(f, out / f.name)
    return out


def payload(tool, archives, inflate):
    """The deflate payload of a run's outputs: stream bytes, directory bytes, inflated bytes."""
    if not inflate:
        found = [entries.directory_entry(a) for a in archives]
    elif tool == SAFE_STEPS:
        found = [entries.stored_entry(a, a.stat().st_size) for a in archives]
    elif tool == COMPRESS_FLOOR:
        found = [entries.raw_entry(a, skip=4) for a in archives]  # after its CRC-32
    else:
        found = [entries.zip_entry(a) for a in archives]
    total = lambda k: None if any(getattr(e, k) is None for e in found) else sum(getattr(e, k) for e in found)
    return total("stream"), total("directory"), total("inflated")


def run_tool(tool, c, work, inflate=True, slot="", pin=None):
    """One run of one tool on one input set; returns its measures and the archives' folder.

    inflate: find the payload by inflating each entry, else take the central directory's.
    slot: a suffix for the run folder, for runs side by side; pin: the one CPU another tool runs on."""
    log = open(work / "logs" / f"{c.name}-{tool.replace(' ', '_')}{slot}.log", "w")
    if tool in FLOORS:
        out = linked_inputs(c, work, slot)
        code, wall, cpu, rss = measure([str(work / "program" / FLOORS[tool]), str(out), c.exts[0]],
                                       "/", log)
    elif tool.startswith("ours"):
        # As a user runs it: program, engine and INI in the folder of the files.
        out = linked_inputs(c, work, slot)
        for f in ("Coffrelis", "libzipdll.so"):
            shutil.copy2(work / "program" / f, out / f)
        # The tiny files go as a DELETE job: each source is removed once archived.
        delete = 1 if c.name.startswith("tiny-") else 0
        (out / "Coffrelis.ini").write_text(
            f"[Bench]\nEXTENSION={','.join(c.exts)}\nDELETE={delete}\n")
        cpus = ["taskset", "-c", ",".join(map(str, PINNED[tool]))] if tool in PINNED else []
        cmd = cpus + [str(out / "Coffrelis"), "Bench"]
        env = None
        if tool == SHIMMED:
            # GNU time is not shimmed: the variable reaches our program only.
            env = dict(os.environ, COFFRELIS_SHIM_CPUS=str(SHIM_CPUS))
            cmd = ["env", f"LD_PRELOAD={work / 'program' / 'cores_shim.so'}"] + cmd
        code, wall, cpu, rss = measure(cmd, "/", log, env)  # started from elsewhere, like a scheduler does
    else:
        out = fresh(work / "run" / f"out{slot}")
        if tool == "zipfile 9":
            cmd = [sys.executable, "-c", PYZIP, str(out)] + c.exts
        else:
            globs = " ".join(f"*.{e}" for e in c.exts)
            cmd = ["bash", "-c", f"set -e; shopt -s nullglob; for f in {globs}; do {LOOPS[tool]}; done"]
        if pin is not None:
            cmd = ["taskset", "-c", str(pin)] + cmd
        code, wall, cpu, rss = measure(cmd, c.path, log, env=dict(os.environ, out=str(out)))
    log.close()
    archives = sorted(out.glob("*.zip"))
    stream, directory, inflated = payload(tool, archives, inflate)
    ok = code == 0 and len(archives) == len(c.files) and inflated == c.bytes
    if not ok:
        print(f"  WARNING {tool} on {c.name}: exit {code}, {len(archives)} archives for "
              f"{len(c.files)} files, {inflated} bytes inflated for {c.bytes} (see {log.name})")
    return {"corpus": c.name, "tool": tool, "files": len(c.files), "input_bytes": c.bytes,
            "archive_bytes": sum(a.stat().st_size for a in archives), "deflate_bytes": stream,
            "directory_bytes": directory, "wall_s": round(wall, 3), "cpu_s": round(cpu, 3),
            "peak_rss_kib": rss, "ok": ok}, out


def libdeflate_of_build():
    """The static libdeflate the engine was linked with, and the folder of its header.

    CMake's cache names libdeflate's source and build folders (cmake/Libdeflate.cmake
    adds it as a subproject); the library's name is libdeflate's own."""
    cache = BUILD / "CMakeCache.txt"
    dirs = {}
    if cache.exists():
        for line in cache.read_text().splitlines():
            key, _, value = line.partition("=")
            if key in ("libdeflate_SOURCE_DIR:STATIC", "libdeflate_BINARY_DIR:STATIC"):
                dirs[key.split("_")[1]] = Path(value)
    if len(dirs) != 2:  # no cache entries: the one copy under _deps
        found = sorted(BUILD.glob("_deps/*/libdeflate-*/libdeflate.h"))
        dirs = {"SOURCE": found[0].parent if len(found) == 1 else None,
                "BINARY": BUILD / "_deps" / "libdeflate-build"}
    lib, header = dirs["BINARY"] / "libdeflate.a", dirs["SOURCE"] and dirs["SOURCE"] / "libdeflate.h"
    if not (header and header.exists() and lib.exists()):
        sys.exit(f"the build's libdeflate is not where {cache} says (libdeflate.a, libdeflate.h): "
                 "run `bash scripts/build.sh`")
    if lib.stat().st_mtime > (BIN / "libzipdll.so").stat().st_mtime:
        sys.exit(f"{lib} is newer than {BIN / 'libzipdll.so'}: the engine was not relinked with it; "
                 "run `bash scripts/build.sh`")
    return lib, header.parent


def build_floors(work):
    """Builds both floors into the program folder, the compressing one with the build's libdeflate."""
    source = str(Path(__file__).parent / "safe_steps.c")
    subprocess.run(["cc", "-O2", "-Wall", "-o", str(work / "program" / FLOORS[SAFE_STEPS]), source],
                   check=True)
    lib, include = libdeflate_of_build()
    subprocess.run(["cc", "-O2", "-Wall", "-DLEVEL12", f"-I{include}", "-o",
                    str(work / "program" / FLOORS[COMPRESS_FLOOR]), source, str(lib)], check=True)


def build_shim(work):
    """Builds the sched_getaffinity shim into the program folder; its path."""
    so = work / "program" / "cores_shim.so"
    subprocess.run(["cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", str(so),
                    str(Path(__file__).parent / "cores_shim.c")], check=True)
    return so


def load():
    """The 1-minute load average: the machine may be shared while we measure."""
    return round(os.getloadavg()[0], 2)


def bench_corpus(c, tools, runs, other_runs, work):
    # Read the inputs once so every tool finds them in the page cache.
    for f in c.files:
        with open(f, "rb") as fh:
            while fh.read(16 * MiB):
                pass
    results = []
    # Rounds over all tools rather than all runs of one tool after the other,
    # so a slow drift of the machine spreads over every tool alike.
    for n in range(max(runs, other_runs)):
        for tool in [t for t in tools if n < (runs if t in REPEATED else other_runs)]:
            before = load()
            r, out = run_tool(tool, c, work)
            shutil.rmtree(out)
            r["run"] = n + 1
            r["load_before"], r["load_after"] = before, load()
            deflate = "-" if r["deflate_bytes"] is None else f"{r['deflate_bytes']:,}"
            print(f"  {c.name:16} {tool:21} run {n + 1}: {r['archive_bytes']:>13,} B "
                  f"(deflate {deflate}) {r['wall_s']:9.2f} s wall {r['cpu_s']:9.2f} s CPU "
                  f"{r['peak_rss_kib'] / 1024:7.1f} MiB load {r['load_before']:.2f} -> {r['load_after']:.2f}",
                  flush=True)
            results.append(r)
    return results


def _printed(c, tool, r):
    deflate = "-" if r["deflate_bytes"] is None else f"{r['deflate_bytes']:,}"
    print(f"  {c.name:20} {tool:12} run {r['run']}: {r['archive_bytes']:>11,} B (deflate {deflate}) "
          f"{r['wall_s']:8.2f} s wall {r['cpu_s']:8.2f} s CPU {r['peak_rss_kib'] / 1024:6.1f} MiB "
          f"load {r['load_before']:.2f} -> {r['load_after']:.2f}", flush=True)


def bench_varied(sets, runs, other_runs, work, peer_jobs):
    """The varied samples: the peers side by side, each on a CPU of its own, then ours.

    zopfli takes minutes a sample on one core, so its runs and 7zz's share the
    CPUs after the first two, one run per CPU at a time; ours then runs alone,
    on the first two (TWO_CPUS), sample after sample, --runs times."""
    cpus = sorted(os.sched_getaffinity(0))
    spare = cpus[2:] or cpus  # a machine of 2 CPUs runs the peers on them, one at a time each
    free = queue.Queue()
    for k in spare[:max(1, peer_jobs)]:
        free.put(k)
    for c, _ in sets:  # every tool finds them in the page cache
        for f in c.files:
            f.read_bytes()
    jobs = [(c, t, n) for n in range(other_runs) for c, tools in sets for t in tools if t != TWO_CPUS]
    # zopfli's runs first: they are the longest, so the CPUs end together.
    jobs.sort(key=lambda j: j[1] != "zopfli")

    def one(job):
        c, tool, n = job
        k = free.get()
        try:
            before = load()
            r, out = run_tool(tool, c, work, slot=f"-{k}", pin=k)
            shutil.rmtree(out)
            r["run"], r["load_before"], r["load_after"] = n + 1, before, load()
            _printed(c, tool, r)
            return r
        finally:
            free.put(k)

    with concurrent.futures.ThreadPoolExecutor(max_workers=free.qsize()) as pool:
        results = list(pool.map(one, jobs))
    for n in range(runs):
        for c, tools in sets:
            if TWO_CPUS in tools:
                before = load()
                r, out = run_tool(TWO_CPUS, c, work)
                shutil.rmtree(out)
                r["run"], r["load_before"], r["load_after"] = n + 1, before, load()
                _printed(c, TWO_CPUS, r)
                results.append(r)
    return results


def bench_big(c, work):
    """ours alone on the 4 GiB + 1 file: peak RSS, and the archive checked by unzip and 7zz."""
    before = load()
    r, out = run_tool("ours", c, work, inflate=False)
    r["run"] = 1
    r["load_before"], r["load_after"] = before, load()
    archives = list(out.glob("*.zip"))
    checks = {}
    for name, cmd in (("unzip -t", ["unzip", "-tqq"]), ("7zz t", ["7zz", "t", "-bso0", "-bsp0"])):
        checks[name] = bool(archives) and subprocess.run(cmd + [str(archives[0])]).returncode == 0
    print(f"  {c.name:16} ours         run 1: {r['archive_bytes']:>13,} B {r['wall_s']:9.2f} s wall "
          f"{r['cpu_s']:9.2f} s CPU {r['peak_rss_kib'] / 1024:8.1f} MiB; "
          + ", ".join(f"{k}: {'ok' if v else 'FAILED'}" for k, v in checks.items()), flush=True)
    shutil.rmtree(out)
    return r, checks


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    scope = ap.add_mutually_exclusive_group()
    scope.add_argument("--targets", action="store_true",
                       help="only the rows the targets compare: no zopfli on the whole corpora, "
                            "no ours 1 CPU on the LLVM library")
    scope.add_argument("--others", action="store_true",
                       help="also pigz -K -9, pigz -K -11, zipfile and the compressed files (longer)")
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: 1 MiB samples, 2 MiB kernel and LLVM slices, 200 small "
                         "files, 40 compressed files, 1,000 one-byte files, 1 run, no 4 GiB file")
    ap.add_argument("--kernel-mib", type=int,
                    help="the kernel corpus: the tar's first N MiB (default 32, 2 with --quick; "
                         "256 is the team's large corpus, zopfli alone then takes 30 min or more)")
    ap.add_argument("--runs", type=int,
                    help="runs of ours and of the floors per input set (default 3; 1 with --quick)")
    ap.add_argument("--other-runs", type=int, default=1,
                    help="runs of the other tools (zopfli, 7zz, zip, pigz, zipfile) per input set (default 1)")
    ap.add_argument("--peer-jobs", type=int, default=8,
                    help="runs of zopfli and 7zz side by side on the varied samples, each on a CPU of "
                         "its own after the first two (default 8)")
    ap.add_argument("--skip-big", action="store_true", help="skip the 4 GiB + 1 byte file")
    ap.add_argument("--big", action="store_true", help="do the 4 GiB + 1 byte file even with --quick")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/tmp/coffrelis-bench"),
                    help="work folder for inputs, runs and results (default $BENCH_WORK or %(default)s)")
    ap.add_argument("--tools", help="comma list among: " + ", ".join(TOOLS) + " (default: all of the scope)")
    ap.add_argument("--corpora", help="comma list among: " + ", ".join(CORPORA) + " (default: all)")
    ap.add_argument("--reuse", metavar="RESULTS_MD",
                    help="show the rows this run does not measure from an earlier results.md, marked "
                         "(reused); no target and no ratio ever compares them with this run's rows")
    args = ap.parse_args()
    run_scope = "targets" if args.targets else "others" if args.others else "default"
    runs = args.runs or (1 if args.quick else 3)
    chosen = args.tools.split(",") if args.tools else TOOLS
    if "ours" not in chosen or any(t not in TOOLS for t in chosen):
        ap.error(f"--tools must list ours and only: {', '.join(TOOLS)}")
    if len(PINNED[TWO_CPUS]) < 2 and TWO_CPUS in chosen:
        print(f"note: this process may use 1 CPU only: no row {TWO_CPUS}")
        chosen = [t for t in chosen if t != TWO_CPUS]
    wanted = args.corpora.split(",") if args.corpora else CORPORA
    if any(w not in CORPORA for w in wanted):
        ap.error("--corpora lists only: " + ", ".join(CORPORA))
    if args.corpora and "compressed" in wanted and run_scope != "others":
        ap.error("the compressed files are measured with --others only")
    sample_size = MiB if args.quick else 8 * MiB  # zopfli takes about a minute per 8 MiB
    kernel_mib = args.kernel_mib or (2 if args.quick else 32)
    if kernel_mib * MiB == sample_size or kernel_mib < 1:
        ap.error(f"--kernel-mib must be at least 1 and other than the samples' {sample_size // MiB} MiB")
    big = args.big or not (args.quick or args.skip_big)
    work = Path(args.work).resolve()
    if REPO in work.parents or work == REPO:
        ap.error("the work folder must be outside the repository")
    for sub in ("logs", "run", "corpus"):
        (work / sub).mkdir(parents=True, exist_ok=True)
    # Every run uses this copy of the build, so a rebuild meanwhile cannot mix two engines.
    fresh(work / "program")
    for f in ("Coffrelis", "libzipdll.so"):
        shutil.copy2(BIN / f, work / "program" / f)
    build_shim(work)
    build_floors(work)
    out_dir = work / "results"
    settings = {"scope": ("quick " if args.quick else "") + f"{run_scope} run", "runs": runs,
                "other_runs": args.other_runs, "kernel_mib": kernel_mib, "tools": chosen,
                "work": str(work)}
    reused_rows, reused_big = ([], []) if not args.reuse else report.read_markdown(Path(args.reuse))

    info = report.machine(REPO, work, work / "program")
    print("Machine:")
    for k, v in info.items():
        print(f"  {k}: {v}")

    if shutil.disk_usage(work).free < 3 * 1024 * MiB:
        sys.exit(f"less than 3 GiB free in {work}: not enough for the inputs and archives")
    builders = {
        "samples": lambda: [corpus.kernel(work, sample_size), corpus.text_sample(work, sample_size),
                            corpus.binary_sample(work, sample_size)],
        "kernel": lambda: corpus.kernel(work, kernel_mib * MiB),
        "llvm": lambda: corpus.llvm(work, 2 * MiB if args.quick else None),
        "small": lambda: corpus.small(work, 200 if args.quick else 5000),
        "tiny": lambda: corpus.tiny(work, 1000),
        "compressed": lambda: corpus.compressed(work, 40 if args.quick else 400),
        "varied": lambda: corpus.varied(work, sample_size, args.quick),
    }
    sets, roles = [], {}
    for w in [w for w in CORPORA if w in wanted]:
        tools = tools_for(w, run_scope, chosen)
        if not tools:
            continue
        built = builders[w]()
        for c in built if isinstance(built, list) else [built]:
            sets.append((c, tools))
            roles[c.name] = ROLE[w]
    big_set = None
    if big:
        # Always from the tar's first 256 MiB, whatever --kernel-mib: the one file kept
        # under its name is then the same in every run.
        big_set = corpus.big(work, corpus.kernel(work, 256 * MiB))

    all_runs, rows, lines = [], [], []
    big_result = "not measured yet" if big else "not run (--quick or --skip-big)"

    def publish():
        # Rewritten after each input set, so an interrupted run keeps what it measured.
        nonlocal rows, lines
        measured = {(r["corpus"], r["tool"]) for r in all_runs}
        if big:
            measured |= {(r["corpus"], "ours") for r in reused_rows if r["corpus"].startswith("big")}
        reused = [r for r in reused_rows if (r["corpus"], r["tool"]) not in measured]
        rows = report.summarize(all_runs + reused, TOOLS)
        big_lines = big_result
        if not big and any(r["corpus"].startswith("big") for r in reused) and reused_big:
            big_lines = reused_big
        lines = targets.targets(rows, roles, big_lines, args.quick, len(os.sched_getaffinity(0)))
        settings["reused"] = (f"rows marked (reused) come from {args.reuse}, an earlier run, shown "
                              "only: no target and no ratio compares them") if reused else ""
        report.write(out_dir, all_runs, rows, info, lines, settings)

    for c, tools in [(c, t) for c, t in sets if roles[c.name] != "varied"]:
        print(f"\n{c.name}: {len(c.files)} files, {c.bytes / MiB:.1f} MiB", flush=True)
        all_runs += bench_corpus(c, tools, runs, args.other_runs, work)
        publish()
    varied = [(c, t) for c, t in sets if roles[c.name] == "varied"]
    if varied:
        print(f"\nvaried samples: {len(varied)} of {sample_size // MiB} MiB, the peers "
              f"{args.peer_jobs} side by side", flush=True)
        all_runs += bench_varied(varied, runs, args.other_runs, work, args.peer_jobs)
        publish()
    if big:
        if big_set is None:
            big_result = "not enough disk space"
        else:
            print(f"\n{big_set.name}: 1 file, {big_set.bytes:,} bytes", flush=True)
            r, checks = bench_big(big_set, work)
            all_runs.append(r)
            big_result = (r, checks)
    publish()

    png = report.plot(out_dir, rows)
    print("\n" + report.heading(settings))
    print(report.text_table(rows))
    print("\nTargets:")
    print("\n".join(lines))
    if report.notes(rows):
        print("\nNotes:")
        print("\n".join(report.notes(rows)))
    if report.loads(rows):
        print("\nLoad average (1 minute) before and after the runs measured now:")
        print("\n".join(report.loads(rows)))
    print(f"\nResults in {out_dir}: results.md, results.csv, runs.csv, results.json"
          + (", results.png" if png else ""))
    if not (args.quick or args.tools or args.corpora):
        # A complete run's table and plot go beside this script, for docs/benchmark.md;
        # a partial one stays in the work folder, whatever it reused.
        for f in ("results.md", "results.png"):
            if (out_dir / f).exists():
                shutil.copy(out_dir / f, Path(__file__).parent / f)
        print(f"Copied results.md and results.png into {Path(__file__).parent}")


if __name__ == "__main__":
    main()
