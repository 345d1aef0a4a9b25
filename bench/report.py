"""Turns the measured runs into medians, tables (text, Markdown, CSV, JSON) and a plot."""
import csv
import hashlib
import json
import os
import platform
import statistics
import subprocess
import zlib
from pathlib import Path

MiB = 1 << 20


def _out(cmd):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True)
        return (r.stdout + r.stderr).strip()
    except OSError:
        return ""


def _first_line(text, contains=""):
    return next((l.strip() for l in text.splitlines() if l.strip() and contains in l), "?")


def machine(repo, work, program):
    """What the numbers were measured on: hardware, system, tool versions, our build."""
    meminfo = Path("/proc/meminfo").read_text()
    lib = Path(program) / "libzipdll.so"
    rev = _out(["git", "-C", str(repo), "rev-parse", "--short", "HEAD"])
    if _out(["git", "-C", str(repo), "status", "--porcelain", "--untracked-files=no"]):
        rev += " + uncommitted changes"
    return {
        "CPU": _first_line(_out(["lscpu"]), "Model name").split(":", 1)[-1].strip(),
        "CPUs": f"{os.cpu_count()} online, {len(os.sched_getaffinity(0))} usable by this process",
        "RAM": f"{int(_first_line(meminfo, 'MemTotal').split()[1]) // 1024} MiB",
        "kernel": platform.release(),
        "system": _first_line(Path("/etc/os-release").read_text(), "PRETTY_NAME").split("=", 1)[1].strip('"')
                  + " (Debian " + Path("/etc/debian_version").read_text().strip() + ")",
        "work folder file system": _first_line(_out(["df", "-T", str(work)]), "/").split()[1],
        "zip": _first_line(_out(["zip", "-v"]), "This is Zip"),
        "pigz": _first_line(_out(["pigz", "--version"])),
        "7zz": _first_line(_out(["7zz"]), "7-Zip"),
        "python zipfile": "Python " + platform.python_version() + ", zlib " + zlib.ZLIB_RUNTIME_VERSION,
        "unzip": _first_line(_out(["unzip", "-v"])),
        "Coffrelis": f"git {rev}, libzipdll.so sha256 {hashlib.sha256(lib.read_bytes()).hexdigest()[:12]}",
    }


def _median(rs, key):
    values = [r[key] for r in rs if r.get(key) is not None]
    return statistics.median(values) if len(values) == len(rs) else None


def summarize(runs, order):
    """Medians per input set and tool, with size and time relative to ours.

    The ratios compare rows measured in this run only: a row reused from an
    earlier run, or ours reused, leaves them blank."""
    rows = []
    groups = {}
    for r in runs:
        groups.setdefault((r["corpus"], r["tool"]), []).append(r)
    for (corpus, tool), rs in groups.items():
        med = lambda k: _median(rs, k)
        deflate = med("deflate_bytes")
        rows.append({"corpus": corpus, "tool": tool, "runs": rs[0].get("reused_runs", len(rs)),
                     "reused": "reused_runs" in rs[0],
                     "load": (min(r.get("load_before", 0) for r in rs), max(r.get("load_after", 0) for r in rs))
                     if "load_before" in rs[0] else None,
                     "files": rs[0]["files"], "input_bytes": rs[0]["input_bytes"],
                     "archive_bytes": int(med("archive_bytes")),
                     "deflate_bytes": None if deflate is None else int(deflate),
                     "directory_bytes": rs[0].get("directory_bytes"),
                     "wall_s": med("wall_s"), "cpu_s": med("cpu_s"), "peak_rss_kib": int(med("peak_rss_kib")),
                     "ok": all(r["ok"] for r in rs)})
    # Ours' plain row where the set has one, else ours on 2 CPUs (the varied samples' only row of ours).
    ours = {r["corpus"]: r for r in rows if r["tool"] == "ours 2 CPUs" and not r["reused"]}
    ours.update({r["corpus"]: r for r in rows if r["tool"] == "ours" and not r["reused"]})
    for r in rows:
        o = None if r["reused"] else ours.get(r["corpus"])
        r["size_vs_ours"] = (r["deflate_bytes"] / o["deflate_bytes"]
                             if o and o["deflate_bytes"] and r["deflate_bytes"] is not None else None)
        r["time_vs_ours"] = r["wall_s"] / o["wall_s"] if o and o["wall_s"] else None
    corpora = list(dict.fromkeys(r["corpus"] for r in runs))
    rows.sort(key=lambda r: (corpora.index(r["corpus"]), order.index(r["tool"]) if r["tool"] in order
                             else len(order)))
    return rows


def notes(rows):
    """Where an archive's central directory gives another compressed size than its stream has."""
    return [f"{r['tool']} on {r['corpus']}: the central directory gives {r['directory_bytes']:,} B as "
            f"the compressed size, the deflate stream has {r['deflate_bytes']:,} B (the table gives "
            "the stream's)"
            for r in rows if not r["reused"] and r.get("directory_bytes") is not None
            and r["deflate_bytes"] is not None and r["directory_bytes"] != r["deflate_bytes"]]


COLUMNS = ["input set", "tool", "runs", "files", "input MiB", "archive bytes", "deflate bytes",
           "size/ours", "wall s", "time/ours", "CPU s", "peak RSS MiB"]


def _cells(r):
    ratio = lambda x: "-" if x is None else f"{x:.4f}"
    tool = r["tool"] + (" (reused)" if r.get("reused") else "") + ("" if r["ok"] else " (FAILED)")
    deflate = "-" if r["deflate_bytes"] is None else f"{r['deflate_bytes']:,}"
    return [r["corpus"], tool, str(r["runs"]), str(r["files"]),
            f"{r['input_bytes'] / MiB:.1f}", f"{r['archive_bytes']:,}", deflate, ratio(r["size_vs_ours"]),
            f"{r['wall_s']:.2f}", ratio(r["time_vs_ours"]), f"{r['cpu_s']:.2f}",
            f"{r['peak_rss_kib'] / 1024:.1f}"]


def text_table(rows):
    cells = [COLUMNS] + [_cells(r) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(COLUMNS))]
    fmt = lambda c: "  ".join(x.ljust(w) if i < 2 else x.rjust(w) for i, (x, w) in enumerate(zip(c, widths)))
    return "\n".join([fmt(cells[0]), fmt(["-" * w for w in widths])] + [fmt(c) for c in cells[1:]])


def heading(settings):
    reused = f" The {settings['reused']}." if settings.get("reused") else ""
    return (f"{settings['scope']}: medians of {settings['runs']} run(s) of ours and of the floors, "
            f"{settings['other_runs']} of the other tools; the kernel corpus is the tar's first "
            f"{settings['kernel_mib']} MiB.{reused}")


def loads(rows):
    """The 1-minute load average around the runs measured now, per input set and tool."""
    return [f"{r['corpus']} {r['tool']}: {r['load'][0]:.2f} to {r['load'][1]:.2f}"
            for r in rows if r.get("load")]


def read_markdown(path):
    """The rows and the 4 GiB file's target lines of an earlier results.md.

    Its columns are found by their headings, so tables without the deflate
    column (older runs) are read too."""
    rows, big, names = [], [], None
    for line in path.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| input set |"):
            names = cells
        elif line.startswith("| ") and names and len(cells) == len(names) and cells[2].isdigit():
            cell = dict(zip(names, cells))
            deflate = cell.get("deflate bytes", "-")
            rows.append({"corpus": cell["input set"],
                         "tool": cell["tool"].replace(" (reused)", "").replace(" (FAILED)", ""),
                         "reused_runs": int(cell["runs"]), "files": int(cell["files"]),
                         "input_bytes": round(float(cell["input MiB"]) * MiB),
                         "archive_bytes": int(cell["archive bytes"].replace(",", "")),
                         "deflate_bytes": None if deflate == "-" else int(deflate.replace(",", "")),
                         "wall_s": float(cell["wall s"]), "cpu_s": float(cell["CPU s"]),
                         "peak_rss_kib": round(float(cell["peak RSS MiB"]) * 1024),
                         "ok": "FAILED" not in cell["tool"]})
        elif line.startswith("- ") and line[2:].split(" ")[0] in ("PASS", "MISS") and " big-" in line:
            text = line[2:].replace(" [quick: small inputs, indicative only]", "")
            big.append(text.split(" [reused")[0])
    return rows, big


LEGEND = ("One archive per input file for every tool. deflate bytes: the entries' deflate "
          "streams, found by inflating them; size/ours: those over ours'; time/ours: wall time "
          "over ours'; both only between rows of this run. ours 1 CPU, ours 2 CPUs: ours under "
          "`taskset` on the first CPUs it may use; ours 64 cores: ours told by bench/cores_shim.c "
          "that it may use 64 CPUs; level 12 + safe steps and safe steps: the floors of "
          "bench/safe_steps.c (their output is no ZIP archive).")


def markdown(rows, info, targets, settings):
    lines = [heading(settings) + " " + LEGEND, "",
             "| " + " | ".join(COLUMNS) + " |",
             "|" + "|".join("---" if i < 2 else "---:" for i in range(len(COLUMNS))) + "|"]
    lines += ["| " + " | ".join(_cells(r)) + " |" for r in rows]
    lines += ["", "Targets:", ""] + [f"- {t}" for t in targets]
    if notes(rows):
        lines += ["", "Notes:", ""] + [f"- {n}" for n in notes(rows)]
    if loads(rows):
        lines += ["", "Load average (1 minute) before and after the runs measured now:", ""]
        lines += [f"- {l}" for l in loads(rows)]
    lines += ["", "Machine:", ""] + [f"- {k}: {v}" for k, v in info.items()]
    return "\n".join(lines) + "\n"


def write(out_dir, runs, rows, info, targets, settings):
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, data in (("runs.csv", runs), ("results.csv", rows)):
        if data:
            with open(out_dir / name, "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(data[0]))
                w.writeheader()
                w.writerows(data)
    (out_dir / "results.json").write_text(json.dumps(
        {"settings": settings, "machine": info, "results": rows, "targets": targets, "runs": runs},
        indent=1) + "\n")
    (out_dir / "results.md").write_text(markdown(rows, info, targets, settings))


POINTS = {"ours": 7, "ours 1 CPU": 9, "ours 2 CPUs": 13, "ours 64 cores": 11}
# Ours in reds, each other tool in a colour of its own.
COLOURS = {"ours": "#d62728", "ours 1 CPU": "#ff9896", "ours 2 CPUs": "#e377c2", "ours 64 cores": "#8c564b",
           "zopfli": "#2ca02c", "7zz -mx9": "#1f77b4", "zip -9": "#9467bd", "pigz -K -9": "#bcbd22",
           "pigz -K -11": "#98df8a", "zipfile 9": "#7f7f7f", "level 12 + safe steps": "#17becf",
           "safe steps": "#17becf"}


def plot(out_dir, rows):
    """results.png: per input set, archive size against wall time, one marker per tool.

    Only rows of this run: a reused one would be read as compared with them."""
    rows = [r for r in rows if not r["reused"]]
    # A set measured with ours alone says nothing here; the varied samples (no
    # plain row of ours), too many for one plot, are summed up by the targets.
    corpora = [c for c in dict.fromkeys(r["corpus"] for r in rows)
               if sum(r["corpus"] == c for r in rows) > 1
               and any(r["corpus"] == c and r["tool"] == "ours" for r in rows)]
    if not corpora:
        return None
    cols = min(len(corpora), 2)
    script = [f"set terminal pngcairo size {700 * cols},{480 * ((len(corpora) + cols - 1) // cols)} font ',10'",
              f"set output '{out_dir / 'results.png'}'",
              f"set multiplot layout {(len(corpora) + cols - 1) // cols},{cols} "
              "title 'Coffrelis benchmark: archive size against wall time (medians, lower left is better)'",
              "set logscale x", "set grid", "set key outside right top invert font ',9'",
              "set xlabel 'wall time, s (log scale)'", "set ylabel 'archive size, MiB'"]
    for c in corpora:
        data = out_dir / f"plot-{c}.dat"
        mine = [r for r in rows if r["corpus"] == c]
        data.write_text("".join(f"{r['wall_s']} {r['archive_bytes'] / MiB}\n" for r in mine))
        # Ours as circles and triangles, the others as squares; ours drawn last, on top.
        clauses = [f"'{data}' every ::{i}::{i} using 1:2 with points "
                   f"pt {POINTS.get(r['tool'], 5)} ps 2 "
                   f"lc rgb '{COLOURS.get(r['tool'], '#000000')}' title '{r['tool']}'"
                   for i, r in enumerate(mine)]
        script += [f"set title '{c}'", "plot " + ", ".join(clauses[::-1])]
    script.append("unset multiplot")
    r = subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, capture_output=True)
    if r.returncode:
        print("plot failed:", r.stderr.strip())
        return None
    return out_dir / "results.png"
