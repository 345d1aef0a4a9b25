"""Coffrelis against zip, pigz, 7zz and Python's zipfile, one archive per file.

Two more sets compare with the extremes: 8 MiB samples of text (C headers)
and of binary (a shared library) against zopfli (pigz -11, one thread), and
1,000 one-byte files, archived by a DELETE job, against a loop of only the
steps that keep a copy safe (bench/safe_steps.c), measured in the same run.

Started by bench/run.sh, which installs the tools first. Every tool gets the
same input files and makes one ZIP archive per file; we record the archive
bytes, the wall time, the CPU time (user + sys) and the peak RSS of each run,
repeat the runs and report medians, then print PASS/MISS for the targets.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import corpus
import report

REPO = Path(__file__).resolve().parent.parent
BIN = REPO / "build" / "bin"
MiB = corpus.MiB
ONE_CPU = str(min(os.sched_getaffinity(0)))  # the one-thread run: the engine uses as many threads as CPUs allowed

# The other tools run as one shell loop over the files, as a user's script
# would; `set -e` stops a loop whose tool fails, so the failure shows.
LOOPS = {
    "zip -9": 'zip -9 -j -q "$out/${f%.*}.zip" "$f"',
    "pigz -K -9": 'pigz -K -9 -c -- "$f" > "$out/${f%.*}.zip"',
    "pigz -K -11": 'pigz -K -11 -c -- "$f" > "$out/${f%.*}.zip"',
    "7zz -mx9": '7zz a -tzip -mx9 -bso0 -bsp0 -- "$out/${f%.*}.zip" "$f"',
    "zopfli": 'pigz -K -11 -I 15 -p 1 -c -- "$f" > "$out/${f%.*}.zip"',
}
# The floor for many small files: unnamed file, write, fsync, link, fsync of
# the folder, per file, in one process (bench/safe_steps.c).
SAFE_STEPS = "safe steps"
# Python's zipfile: one process, one archive per file.
PYZIP = """import pathlib, sys, zipfile
out, exts = pathlib.Path(sys.argv[1]), set(sys.argv[2:])
for f in sorted(pathlib.Path('.').iterdir()):
    if f.suffix[1:] in exts:
        with zipfile.ZipFile(out / (f.stem + '.zip'), 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
            z.write(f, f.name)
"""
# ours 64 cores: ours told by an LD_PRELOAD shim (bench/cores_shim.c) that it may
# use 64 CPUs, as on a large server; run on the kernel tar only, for its memory.
SHIM_CPUS = 64
SHIMMED = "ours 64 cores"
TOOLS = ["ours", "ours 1 CPU", SHIMMED] + list(LOOPS) + ["zipfile 9", SAFE_STEPS]
# Zopfli takes about half an hour per round on the full inputs, and no target
# depends on it there: it runs --slow-runs times (default 1) instead of --runs.
SLOW = {"pigz -K -11", "zopfli"}
# The sets made for one comparison run only the tools it needs.
SAMPLE_TOOLS = ["ours", "zopfli", "7zz -mx9"]
TINY_TOOLS = ["ours", SAFE_STEPS]


def tools_for(c, tools):
    if c.name.startswith(("text-", "binary-")):
        wanted = SAMPLE_TOOLS
    elif c.name.startswith("tiny-"):
        wanted = TINY_TOOLS
    else:
        wanted = [t for t in TOOLS if t not in ("zopfli", SAFE_STEPS)]
    return [t for t in tools if t in wanted]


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


def run_tool(tool, c, work):
    """One run of one tool on one input set; returns its measures and the archives' folder."""
    log = open(work / "logs" / f"{c.name}-{tool.replace(' ', '_')}.log", "w")
    if tool == SAFE_STEPS:
        out = fresh(work / "run" / "ours")
        for f in c.files:
            os.link(f, out / f.name)
        code, wall, cpu, rss = measure([str(work / "program" / "safe_steps"), str(out), c.exts[0]],
                                       "/", log)
    elif tool.startswith("ours"):
        # As a user runs it: program, engine and INI in the folder of the files.
        # Hard links bring the files in without copying them.
        out = fresh(work / "run" / "ours")
        for f in c.files:
            os.link(f, out / f.name)
        for f in ("Coffrelis", "libzipdll.so"):
            shutil.copy2(work / "program" / f, out / f)
        # The tiny files go as a DELETE job: each source is removed once archived.
        delete = 1 if c.name.startswith("tiny-") else 0
        (out / "Coffrelis.ini").write_text(
            f"[Bench]\nEXTENSION={','.join(c.exts)}\nDELETE={delete}\n")
        cmd = (["taskset", "-c", ONE_CPU] if tool == "ours 1 CPU" else []) + [str(out / "Coffrelis"), "Bench"]
        env = None
        if tool == SHIMMED:
            # GNU time is not shimmed: the variable reaches our program only.
            env = dict(os.environ, COFFRELIS_SHIM_CPUS=str(SHIM_CPUS))
            cmd = ["env", f"LD_PRELOAD={work / 'program' / 'cores_shim.so'}"] + cmd
        code, wall, cpu, rss = measure(cmd, "/", log, env)  # started from elsewhere, like a scheduler does
    else:
        out = fresh(work / "run" / "out")
        if tool == "zipfile 9":
            cmd = [sys.executable, "-c", PYZIP, str(out)] + c.exts
        else:
            globs = " ".join(f"*.{e}" for e in c.exts)
            cmd = ["bash", "-c", f"set -e; shopt -s nullglob; for f in {globs}; do {LOOPS[tool]}; done"]
        code, wall, cpu, rss = measure(cmd, c.path, log, env=dict(os.environ, out=str(out)))
    log.close()
    archives = list(out.glob("*.zip"))
    ok = code == 0 and len(archives) == len(c.files)
    if not ok:
        print(f"  WARNING {tool} on {c.name}: exit {code}, {len(archives)} archives for "
              f"{len(c.files)} files (see {log.name})")
    return {"corpus": c.name, "tool": tool, "files": len(c.files), "input_bytes": c.bytes,
            "archive_bytes": sum(a.stat().st_size for a in archives), "wall_s": round(wall, 3),
            "cpu_s": round(cpu, 3), "peak_rss_kib": rss, "ok": ok}, out


def build_safe_steps(work):
    """Builds the loop of bare safe steps into the program folder."""
    subprocess.run(["cc", "-O2", "-Wall", "-o", str(work / "program" / "safe_steps"),
                    str(Path(__file__).parent / "safe_steps.c")], check=True)


def build_shim(work):
    """Builds the sched_getaffinity shim into the program folder; its path."""
    so = work / "program" / "cores_shim.so"
    subprocess.run(["cc", "-O2", "-Wall", "-shared", "-fPIC", "-o", str(so),
                    str(Path(__file__).parent / "cores_shim.c")], check=True)
    return so


CORPORA = ["kernel", "llvm", "small", "compressed", "samples", "tiny"]


def load():
    """The 1-minute load average: the machine may be shared while we measure."""
    return round(os.getloadavg()[0], 2)


def bench_corpus(c, tools, runs, slow_runs, work):
    # Read the inputs once so every tool finds them in the page cache.
    for f in c.files:
        with open(f, "rb") as fh:
            while fh.read(16 * MiB):
                pass
    results = []
    # Rounds over all tools rather than all runs of one tool after the other,
    # so a slow drift of the machine spreads over every tool alike.
    for n in range(runs):
        for tool in [t for t in tools_for(c, tools) if (t not in SLOW or n < slow_runs)
                     and (t != SHIMMED or c.name.startswith("kernel"))]:
            before = load()
            r, out = run_tool(tool, c, work)
            shutil.rmtree(out)
            r["run"] = n + 1
            r["load_before"], r["load_after"] = before, load()
            print(f"  {c.name:16} {tool:12} run {n + 1}: {r['archive_bytes']:>13,} B "
                  f"{r['wall_s']:9.2f} s wall {r['cpu_s']:9.2f} s CPU {r['peak_rss_kib'] / 1024:8.1f} MiB "
                  f"load {r['load_before']:.2f} -> {r['load_after']:.2f}", flush=True)
            results.append(r)
    return results


def bench_big(c, work):
    """ours alone on the 4 GiB + 1 file: peak RSS, and the archive checked by unzip and 7zz."""
    before = load()
    r, out = run_tool("ours", c, work)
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


def targets(rows, big_checks, kernel_name, quick):
    """PASS/MISS lines for the targets, each with its numbers.

    big_checks: the 4 GiB run and its archive checks, or why it did not run."""
    get = {(r["corpus"], r["tool"]): r for r in rows}
    lines = []

    def check(ok, text):
        lines.append(("PASS " if ok else "MISS ") + text)

    def pair(c, tool):
        a, b = get.get((c, "ours")), get.get((c, tool))
        if not (a and b):
            lines.append(f"SKIP {c}: needs ours and {tool}")
        return (a, b) if a and b else (None, None)

    corpora = list(dict.fromkeys(r["corpus"] for r in rows))
    for c in [c for c in corpora if c.startswith(("kernel", "llvm"))]:
        o, s = pair(c, "7zz -mx9")
        if o:
            check(o["archive_bytes"] <= s["archive_bytes"],
                  f"{c} size: ours {o['archive_bytes']:,} B <= 7zz -mx9 {s['archive_bytes']:,} B "
                  f"(ours/7zz {o['archive_bytes'] / s['archive_bytes']:.4f})")
            check(o["wall_s"] <= s["wall_s"] / 3,
                  f"{c} time: ours {o['wall_s']:.2f} s <= 1/3 of 7zz -mx9 {s['wall_s']:.2f} s "
                  f"(ours/7zz {o['wall_s'] / s['wall_s']:.3f}, target <= 0.333)")
        o, z = pair(c, "zip -9")
        if o:
            gain = 1 - o["archive_bytes"] / z["archive_bytes"]
            check(gain >= 0.025, f"{c} size: ours {o['archive_bytes']:,} B is {gain * 100:.2f} % smaller "
                                 f"than zip -9 {z['archive_bytes']:,} B (target >= 2.5 %)")
    for c in [c for c in corpora if c.startswith("kernel")]:
        for tool, what in (("ours", f"{len(os.sched_getaffinity(0))} cores"),
                           (SHIMMED, f"{SHIM_CPUS} cores reported")):
            r = get.get((c, tool))
            if r:
                check(r["peak_rss_kib"] <= 128 * 1024,
                      f"{c} memory: peak RSS with {what} {r['peak_rss_kib'] / 1024:.1f} MiB <= 128 MiB")
    o, one = pair(kernel_name, "ours 1 CPU") if kernel_name in corpora else (None, None)
    if o:
        note = "" if len(os.sched_getaffinity(0)) >= 2 else " (this process may use 1 CPU only)"
        check(o["wall_s"] <= 0.6 * one["wall_s"],
              f"{kernel_name} threads: ours on {len(os.sched_getaffinity(0))} CPUs {o['wall_s']:.2f} s <= 0.6 x "
              f"ours on 1 CPU {one['wall_s']:.2f} s (ratio {o['wall_s'] / one['wall_s']:.3f}){note}")
    for c in [c for c in corpora if c.startswith("small")]:
        o, z = pair(c, "zip -9")
        if o:
            check(o["wall_s"] <= 0.5 * z["wall_s"],
                  f"{c} time: ours {o['wall_s']:.2f} s <= 0.5 x the zip -9 shell loop {z['wall_s']:.2f} s "
                  f"(ratio {o['wall_s'] / z['wall_s']:.3f})")
    for c in [c for c in corpora if c.startswith(("text-", "binary-"))]:
        o, z = pair(c, "zopfli")
        if o:
            check(o["archive_bytes"] <= 1.0025 * z["archive_bytes"],
                  f"{c} size: ours {o['archive_bytes']:,} B <= 1.0025 x zopfli {z['archive_bytes']:,} B "
                  f"(ours/zopfli {o['archive_bytes'] / z['archive_bytes']:.4f})")
            check(o["wall_s"] <= z["wall_s"] / 20,
                  f"{c} time: ours {o['wall_s']:.2f} s <= 1/20 of zopfli {z['wall_s']:.2f} s "
                  f"(ours/zopfli {o['wall_s'] / z['wall_s']:.4f}, target <= 0.05; CPU "
                  f"{o['cpu_s']:.2f} s against {z['cpu_s']:.2f} s, {o['cpu_s'] / z['cpu_s']:.4f})")
    for c in [c for c in corpora if c.startswith("tiny-")]:
        o, f = pair(c, SAFE_STEPS)
        if o:
            per = lambda r: f"{r['wall_s'] / r['files'] * 1000:.2f} ms a file"
            check(o["wall_s"] <= 2 * f["wall_s"],
                  f"{c} time (DELETE job): ours {o['wall_s']:.2f} s ({per(o)}) <= 2 x the bare safe "
                  f"steps {f['wall_s']:.2f} s ({per(f)}) (ratio {o['wall_s'] / f['wall_s']:.2f})")
    if isinstance(big_checks, list):
        lines += big_checks  # lines of an earlier run, reused with its row
    elif isinstance(big_checks, str):
        lines.append(f"SKIP 4 GiB + 1 byte file: {big_checks}")
    else:
        r, checks = big_checks
        check(r["peak_rss_kib"] < 128 * 1024,
              f"{r['corpus']} memory: ours peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB < 128 MiB")
        for name, ok in checks.items():
            check(ok, f"{r['corpus']} archive ({r['archive_bytes']:,} B) passes {name}")
    if quick:
        lines = [l + " [quick: small inputs, indicative only]" for l in lines]
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: 16 MiB kernel and 8 MiB LLVM slices, 200 small files, "
                         "40 compressed files, 1 MiB text and binary samples, 1,000 one-byte "
                         "files, 1 run, no 4 GiB file")
    ap.add_argument("--runs", type=int, help="runs per tool and input set (default 3; 1 with --quick)")
    ap.add_argument("--slow-runs", type=int, default=1, help="runs of pigz -K -11 (default 1)")
    ap.add_argument("--skip-big", action="store_true", help="skip the 4 GiB + 1 byte file (slow)")
    ap.add_argument("--big", action="store_true", help="do the 4 GiB + 1 byte file even with --quick")
    ap.add_argument("--work", default=os.environ.get("BENCH_WORK", "/tmp/coffrelis-bench"),
                    help="work folder for inputs, runs and results (default $BENCH_WORK or %(default)s)")
    ap.add_argument("--tools", help="comma list among: " + ", ".join(TOOLS) + " (default: all)")
    ap.add_argument("--corpora", help="comma list among: " + ", ".join(CORPORA) + " (default: all)")
    ap.add_argument("--reuse", metavar="RESULTS_MD",
                    help="take every row this run does not measure (other tools, other input sets, "
                         "the 4 GiB file) from an earlier results.md, e.g. bench/results.md; "
                         "the output names them")
    args = ap.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    tools = args.tools.split(",") if args.tools else TOOLS
    if "ours" not in tools or any(t not in TOOLS for t in tools):
        ap.error(f"--tools must list ours and only: {', '.join(TOOLS)}")
    wanted = args.corpora.split(",") if args.corpora else CORPORA
    if any(w not in CORPORA for w in wanted):
        ap.error("--corpora lists only: " + ", ".join(CORPORA))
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
    if SHIMMED in tools:
        build_shim(work)
    if SAFE_STEPS in tools:
        build_safe_steps(work)
    out_dir = work / "results"
    settings = {"quick": args.quick, "runs": runs, "slow_runs": min(runs, args.slow_runs),
                "tools": tools, "work": str(work)}
    reused_rows, reused_big = ([], []) if not args.reuse else report.read_markdown(Path(args.reuse))

    info = report.machine(REPO, work, work / "program")
    print("Machine:")
    for k, v in info.items():
        print(f"  {k}: {v}")

    if shutil.disk_usage(work).free < 3 * 1024 * MiB:
        sys.exit(f"less than 3 GiB free in {work}: not enough for the inputs and archives")
    kernel_size = 16 * MiB if args.quick else 256 * MiB
    builders = {
        "kernel": lambda: corpus.kernel(work, kernel_size),
        "llvm": lambda: corpus.llvm(work, 8 * MiB if args.quick else None),
        "small": lambda: corpus.small(work, 200 if args.quick else 5000),
        "compressed": lambda: corpus.compressed(work, 40 if args.quick else 400),
        # Zopfli takes minutes per 8 MiB: the quick run takes 1 MiB samples.
        "samples": lambda: [corpus.text_sample(work, sample_size), corpus.binary_sample(work, sample_size)],
        "tiny": lambda: corpus.tiny(work, 1000),
    }
    sample_size = MiB if args.quick else 8 * MiB
    sets = []
    for w in wanted:
        built = builders[w]()
        sets += built if isinstance(built, list) else [built]
    big_set = None
    if big:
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
        if not big and any(r["corpus"].startswith("big") for r in reused):
            big_lines = [l + " [reused]" for l in reused_big]
        lines = targets(rows, big_lines, f"kernel-{kernel_size // MiB}MiB", args.quick)
        settings["reused"] = (f"rows marked (reused) come from {args.reuse}, an earlier run, "
                              "not measured again") if reused else ""
        report.write(out_dir, all_runs, rows, info, lines, settings)

    for c in sets:
        print(f"\n{c.name}: {len(c.files)} files, {c.bytes / MiB:.1f} MiB", flush=True)
        all_runs += bench_corpus(c, tools, runs, args.slow_runs, work)
        publish()
    if big:
        if big_set is None:
            big_result = "not enough disk space"
            publish()
        else:
            print(f"\n{big_set.name}: 1 file, {big_set.bytes:,} bytes", flush=True)
            r, checks = bench_big(big_set, work)
            all_runs.append(r)
            big_result = (r, checks)
            publish()

    png = report.plot(out_dir, rows, TOOLS)
    print("\n" + report.heading(settings))
    print(report.text_table(rows))
    print("\nTargets:")
    print("\n".join(lines))
    if report.loads(rows):
        print("\nLoad average (1 minute) before and after the runs measured now:")
        print("\n".join(report.loads(rows)))
    print(f"\nResults in {out_dir}: results.md, results.csv, runs.csv, results.json"
          + (", results.png" if png else ""))
    if not args.quick and (args.reuse or not (args.tools or args.corpora)):
        # A complete full run's table and plot (or one completed with reused
        # rows) go beside this script, for the README.
        for f in ("results.md", "results.png"):
            if (out_dir / f).exists():
                shutil.copy(out_dir / f, Path(__file__).parent / f)
        print(f"Copied results.md and results.png into {Path(__file__).parent}")


if __name__ == "__main__":
    main()
