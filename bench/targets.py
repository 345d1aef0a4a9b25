"""The targets: PASS/MISS lines, each from figures measured in the same run.

A comparison takes two rows of this run and never a row reused from an
earlier one (--reuse): where one of its rows is missing or reused, the line
says SKIP and why. A check of one row against a fixed figure (peak memory,
the 4 GiB archive's checks) may come from an earlier run; it is then marked
[reused]. Sizes are the entries' deflate payload (entries.py); times are
wall times, with CPU times (user + sys) beside them.
"""
from fractions import Fraction

MiB = 1 << 20

# The rows of ours beyond its plain run, and the floors, as bench.py names them.
ONE_CPU = "ours 1 CPU"
TWO_CPUS = "ours 2 CPUs"  # the plan of larger chunks, nearest the memory budget
SHIM_CPUS = 64
SHIMMED = f"ours {SHIM_CPUS} cores"  # ours told by bench/cores_shim.c that it may use 64 CPUs
COMPRESS_FLOOR = "level 12 + safe steps"
SAFE_STEPS = "safe steps"

# Size thresholds are exact fractions: byte counts at a threshold pass.
ZOPFLI_SIZE = Fraction("1.0010")  # ours' payload at most this times zopfli's, on every sample
ZOPFLI_TIME = 1 / 25  # ours' wall time at most this share of zopfli's, on every sample
SEVEN_ZIP_GAIN = Fraction("0.004")  # ours' payload this much smaller than 7zz -mx9's, samples and whole corpora
SEVEN_ZIP_TIME = 0.4  # ours' wall time at most this share of 7zz -mx9's, the same sets
VARIED_ZOPFLI_SIZE = Fraction(1)  # the varied samples: ours on 2 CPUs never larger than zopfli
VARIED_ZOPFLI_TIME = 1 / 15  # ours on 2 CPUs at most this share of zopfli's wall time, each varied sample
ZIP_GAIN = Fraction("0.025")  # ours' payload this much smaller than zip -9's, whole corpora
THREADS = 0.6  # ours on every core at most this share of ours on one, on the kernel corpus
SMALL_FLOOR = 1.15  # ours at most this times level 12 plus the safe steps, on the small texts
TINY_FLOOR = 1.5  # ours at most this times the bare safe steps, on the one-byte files (DELETE job)
MEMORY = 128 * MiB  # peak RSS, below this whatever the core count

REUSED = " [reused: measured in an earlier run]"


def _ratio(a, b):
    return a / b if b else float("inf")


def _times(o, t, name):
    """Wall and CPU times of ours and of another row, with their ratios."""
    return (f"ours {o['wall_s']:.2f} s, {name} {t['wall_s']:.2f} s wall (ratio "
            f"{_ratio(o['wall_s'], t['wall_s']):.4f}); CPU {o['cpu_s']:.2f} s against "
            f"{t['cpu_s']:.2f} s ({_ratio(o['cpu_s'], t['cpu_s']):.4f})")


def _sizes(o, t, name):
    return (f"ours {o['deflate_bytes']:,} B, {name} {t['deflate_bytes']:,} B (ratio "
            f"{_ratio(o['deflate_bytes'], t['deflate_bytes']):.4f}; archives {o['archive_bytes']:,} B "
            f"and {t['archive_bytes']:,} B)")


def targets(rows, roles, big, quick, cores):
    """PASS/MISS/SKIP lines.

    rows: the summarized rows (medians), fresh and reused; roles: this run's
    input sets, name -> sample, whole, small, tiny or compressed; big: the
    4 GiB file's (row, checks), or lines of an earlier run, or why it did not
    run; cores: the CPUs this process may use."""
    get = {(r["corpus"], r["tool"]): r for r in rows}
    lines = []

    def check(ok, text, reused=False):
        lines.append(("PASS " if ok else "MISS ") + text + (REUSED if reused else ""))

    def pair(c, tool, need_sizes=False, mine="ours"):
        """Ours (row `mine`) and another tool's row on c, both measured in this run; else a SKIP line."""
        a, b = get.get((c, mine)), get.get((c, tool))
        why = None
        if not (a and b):
            why = f"needs {mine} and {tool}, measured in this run"
        elif a["reused"] or b["reused"]:
            which = " and ".join(t for t, r in (("ours", a), (tool, b)) if r["reused"])
            why = f"{which} reused from an earlier run: not compared with this run's figures"
        elif not (a["ok"] and b["ok"]):
            why = f"a run of ours or {tool} failed (see the table)"
        elif need_sizes and (a["deflate_bytes"] is None or b["deflate_bytes"] is None):
            why = f"the deflate payload of ours or {tool} could not be read"
        if why:
            lines.append(f"SKIP {c} against {tool}: {why}")
            return None, None
        return a, b

    def smaller_than(c, o, t, tool, short, target, digits):
        """ours at least target (a fraction) smaller than tool's payload."""
        gain = 1 - _ratio(o["deflate_bytes"], t["deflate_bytes"])
        check(o["deflate_bytes"] <= (1 - target) * t["deflate_bytes"],
              f"{c} size against {tool}: {gain * 100:.{digits}f} % smaller, target >= "
              f"{float(target) * 100:.1f} %: {_sizes(o, t, short)}")

    def against_7zz(c, mine="ours"):
        o, s = pair(c, "7zz -mx9", need_sizes=True, mine=mine)
        if o:
            smaller_than(c, o, s, "7zz -mx9", "7zz", SEVEN_ZIP_GAIN, 3)
            check(o["wall_s"] <= SEVEN_ZIP_TIME * s["wall_s"],
                  f"{c} time against 7zz -mx9: target <= {SEVEN_ZIP_TIME}: {_times(o, s, '7zz')}")

    def memory(c, tool, what):
        r = get.get((c, tool))
        if r:
            check(r["peak_rss_kib"] * 1024 < MEMORY,
                  f"{c} memory ({tool}, {what}): peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB "
                  f"< {MEMORY // MiB} MiB", r["reused"])

    sets = lambda role: [c for c, r in roles.items() if r == role]
    for c in sets("sample"):
        o, z = pair(c, "zopfli", need_sizes=True)
        if o:
            check(o["deflate_bytes"] <= ZOPFLI_SIZE * z["deflate_bytes"],
                  f"{c} size against zopfli: target <= {float(ZOPFLI_SIZE):.4f}: {_sizes(o, z, 'zopfli')}")
            check(o["wall_s"] <= ZOPFLI_TIME * z["wall_s"],
                  f"{c} time against zopfli: target <= 1/{round(1 / ZOPFLI_TIME)} "
                  f"({ZOPFLI_TIME:.4f}): {_times(o, z, 'zopfli')}")
        against_7zz(c)
    worst = {"zopfli": [], "7zz -mx9": []}  # (ours over the tool, sample) of each varied sample
    for c in sets("varied"):
        o, z = pair(c, "zopfli", need_sizes=True, mine=TWO_CPUS)
        if o:
            worst["zopfli"].append((Fraction(o["deflate_bytes"], z["deflate_bytes"]), c))
            check(o["deflate_bytes"] <= VARIED_ZOPFLI_SIZE * z["deflate_bytes"],
                  f"{c} size against zopfli ({TWO_CPUS}): target <= {float(VARIED_ZOPFLI_SIZE):.4f}: "
                  f"{_sizes(o, z, 'zopfli')}")
            check(o["wall_s"] <= VARIED_ZOPFLI_TIME * z["wall_s"],
                  f"{c} time against zopfli ({TWO_CPUS}): target <= 1/{round(1 / VARIED_ZOPFLI_TIME)} "
                  f"({VARIED_ZOPFLI_TIME:.4f}): {_times(o, z, 'zopfli')}")
        o, s = pair(c, "7zz -mx9", need_sizes=True, mine=TWO_CPUS)
        if o:
            worst["7zz -mx9"].append((Fraction(o["deflate_bytes"], s["deflate_bytes"]), c))
        against_7zz(c, mine=TWO_CPUS)
    for tool, found in worst.items():
        if found:
            found.sort()
            median = found[len(found) // 2][0] if len(found) % 2 else (
                found[len(found) // 2 - 1][0] + found[len(found) // 2][0]) / 2
            lines.append(f"SUMMARY varied samples, {TWO_CPUS} over {tool}'s payload: worst "
                         f"{float(found[-1][0]):.4f} ({found[-1][1]}), median {float(median):.4f}, best "
                         f"{float(found[0][0]):.4f} ({found[0][1]}), over {len(found)} samples")
    for c in sets("whole"):
        against_7zz(c)
        o, z = pair(c, "zip -9", need_sizes=True)
        if o:
            smaller_than(c, o, z, "zip -9", "zip -9", ZIP_GAIN, 2)
        memory(c, "ours", f"{cores} cores")
        memory(c, ONE_CPU, "1 core")
        memory(c, TWO_CPUS, "2 cores")
        memory(c, SHIMMED, f"{SHIM_CPUS} cores reported")
        if c.startswith("kernel"):
            o, one = pair(c, ONE_CPU)
            if o:
                note = "" if cores >= 2 else " (this process may use 1 CPU only)"
                check(o["wall_s"] <= THREADS * one["wall_s"],
                      f"{c} threads: ours on {cores} CPUs {o['wall_s']:.2f} s <= {THREADS} x ours on "
                      f"1 CPU {one['wall_s']:.2f} s (ratio {_ratio(o['wall_s'], one['wall_s']):.3f}){note}")
    for c in sets("small"):
        o, f = pair(c, COMPRESS_FLOOR)
        if o:
            same = ("" if o["deflate_bytes"] is None or f["deflate_bytes"] is None else
                    f"; payload ours/floor {_ratio(o['deflate_bytes'], f['deflate_bytes']):.4f}")
            check(o["wall_s"] <= SMALL_FLOOR * f["wall_s"],
                  f"{c} time against {COMPRESS_FLOOR} in one process: target <= {SMALL_FLOOR}: "
                  f"{_times(o, f, 'floor')}{same}")
    for c in sets("tiny"):
        o, f = pair(c, SAFE_STEPS)
        if o:
            per = lambda r: f"{r['wall_s'] / r['files'] * 1000:.2f} ms a file"
            check(o["wall_s"] <= TINY_FLOOR * f["wall_s"],
                  f"{c} time (DELETE job) against the bare safe steps: target <= {TINY_FLOOR}: "
                  f"{_times(o, f, 'safe steps')}; {per(o)} against {per(f)}")
    if isinstance(big, list):
        lines += [l + REUSED for l in big]  # an earlier run's lines, with its row
    elif isinstance(big, str):
        lines.append(f"SKIP 4 GiB + 1 byte file: {big}")
    else:
        r, checks = big
        check(r["peak_rss_kib"] * 1024 < MEMORY,
              f"{r['corpus']} memory (ours, {cores} cores): peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB "
              f"< {MEMORY // MiB} MiB")
        for name, ok in checks.items():
            check(ok, f"{r['corpus']} archive ({r['archive_bytes']:,} B) passes {name}")
    if quick:
        lines = [l + " [quick: small inputs, indicative only]" for l in lines]
    return lines
