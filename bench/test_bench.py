"""Tests of the benchmark's own logic: /usr/bin/python3 -m pytest bench/

The figures themselves are measured by bench/run.sh, never here."""
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import bench  # noqa: E402
import entries  # noqa: E402
import report  # noqa: E402
import targets  # noqa: E402

TEXT = b"".join(b"line %d of a text that repeats itself now and then\n" % (i % 97) for i in range(4000))


def run(corpus, tool, deflate, wall, cpu=None, rss_mib=10, reused=False):
    r = {"corpus": corpus, "tool": tool, "files": 1, "input_bytes": 8 << 20, "archive_bytes": deflate + 150,
         "deflate_bytes": deflate, "directory_bytes": deflate, "wall_s": wall,
         "cpu_s": wall if cpu is None else cpu, "peak_rss_kib": rss_mib * 1024, "ok": True}
    if reused:
        r["reused_runs"] = 1
    return r


def lines_for(runs, roles):
    return targets.targets(report.summarize(runs, bench.TOOLS), roles, "not run", False, 16)


def line(lines, *words):
    found = [l for l in lines if all(w in l for w in words)]
    assert len(found) == 1, (words, lines)
    return found[0]


@pytest.mark.parametrize("ours, zopfli, verdict", [
    (1_000_900, 1_000_000, "PASS"),  # 1.0009
    (1_001_000, 1_000_000, "PASS"),  # 1.0010 exactly
    (1_001_100, 1_000_000, "MISS"),  # 1.0011
])
def test_sample_size_against_zopfli_at_its_threshold(ours, zopfli, verdict):
    lines = lines_for([run("s", "ours", ours, 1.0), run("s", "zopfli", zopfli, 40.0),
                       run("s", "7zz -mx9", 2 * zopfli, 10.0)], {"s": "sample"})
    assert line(lines, "s size against zopfli").startswith(verdict)


@pytest.mark.parametrize("ours_wall, seven_wall, gain, size_verdict, time_verdict", [
    (4.0, 10.0, 0.0041, "PASS", "PASS"),
    (4.0, 10.0, 0.0040, "PASS", "PASS"),  # at both thresholds
    (4.1, 10.0, 0.0039, "MISS", "MISS"),
])
def test_against_7zz_size_gain_and_time_share(ours_wall, seven_wall, gain, size_verdict, time_verdict):
    seven = 1_000_000
    lines = lines_for([run("k", "ours", round(seven * (1 - gain)), ours_wall),
                       run("k", "7zz -mx9", seven, seven_wall)], {"k": "whole"})
    assert line(lines, "k size against 7zz").startswith(size_verdict)
    assert line(lines, "k time against 7zz").startswith(time_verdict)


@pytest.mark.parametrize("reused_tool", ["ours", "zopfli"])
def test_a_reused_row_is_never_compared(reused_tool):
    runs = [run("s", t, 1_000_000, 1.0 if t == "ours" else 40.0, reused=t == reused_tool)
            for t in ("ours", "zopfli", "7zz -mx9")]
    lines = lines_for(runs, {"s": "sample"})
    assert line(lines, "SKIP s against zopfli", "reused").startswith("SKIP")
    assert not any(l.startswith(("PASS s size against zopfli", "MISS s size against zopfli")) for l in lines)
    rows = report.summarize(runs, bench.TOOLS)
    assert all(r["size_vs_ours"] is None and r["time_vs_ours"] is None for r in rows if r["tool"] == "zopfli")


def test_memory_at_every_core_count_and_a_reused_figure_marked():
    lines = lines_for([run("k", "ours", 1000, 1.0, rss_mib=127),
                       run("k", targets.TWO_CPUS, 1000, 1.0, rss_mib=128),
                       run("k", targets.SHIMMED, 1000, 1.0, rss_mib=130, reused=True)], {"k": "whole"})
    assert line(lines, "memory (ours,").startswith("PASS")
    assert line(lines, "memory", targets.TWO_CPUS).startswith("MISS")  # under 128 MiB, not at it
    assert line(lines, "memory", targets.SHIMMED).startswith("MISS")
    assert line(lines, "memory", targets.SHIMMED).endswith(targets.REUSED)
    assert not any(l.endswith(targets.REUSED) for l in lines if targets.SHIMMED not in l)


@pytest.mark.parametrize("role, floor, ours_wall, floor_wall, verdict", [
    ("small", targets.COMPRESS_FLOOR, 11.5, 10.0, "PASS"),
    ("small", targets.COMPRESS_FLOOR, 11.6, 10.0, "MISS"),
    ("tiny", targets.SAFE_STEPS, 1.5, 1.0, "PASS"),
    ("tiny", targets.SAFE_STEPS, 1.6, 1.0, "MISS"),
])
def test_floors(role, floor, ours_wall, floor_wall, verdict):
    lines = lines_for([run("f", "ours", 1000, ours_wall), run("f", floor, 1000, floor_wall)], {"f": role})
    assert line(lines, "f time", "against").startswith(verdict)


def zip_with_directory_size(path, data, directory_size):
    """A one-entry deflated archive whose central directory says directory_size, as
    pigz -11 -p 1 writes 0 there."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", data)
    raw = bytearray(path.read_bytes())
    at = raw.rfind(b"PK\1\2")
    struct.pack_into("<I", raw, at + 20, directory_size)
    path.write_bytes(bytes(raw))


def test_the_payload_is_the_stream_whatever_the_directory_says(tmp_path):
    archive = tmp_path / "a.zip"
    zip_with_directory_size(archive, TEXT, 0)
    e = entries.zip_entry(archive)
    assert e.directory == 0
    assert e.inflated == len(TEXT)
    with zipfile.ZipFile(tmp_path / "b.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", TEXT)
    assert e.stream == zipfile.ZipFile(tmp_path / "b.zip").infolist()[0].compress_size


def test_a_damaged_or_cut_stream_has_no_payload(tmp_path):
    archive = tmp_path / "a.zip"
    zip_with_directory_size(archive, TEXT, 0)
    raw = archive.read_bytes()
    (tmp_path / "cut.zip").write_bytes(raw[:200])
    assert entries.zip_entry(tmp_path / "cut.zip").stream is None
    assert entries.raw_entry(tmp_path / "cut.zip", skip=10 ** 6).stream is None


def test_a_stored_entry_is_its_data(tmp_path):
    with zipfile.ZipFile(tmp_path / "s.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("one", b"x")
    e = entries.zip_entry(tmp_path / "s.zip")
    assert (e.stream, e.directory, e.inflated) == (1, 1, 1)


OLD_TABLE = """| input set | tool | runs | files | input MiB | archive bytes | size/ours | wall s | time/ours | CPU s | peak RSS MiB |
|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|
| llvm | zip -9 (reused) | 3 | 1 | 104.9 | 32,532,080 | 1.045 | 13.99 | 1.421 | 13.95 | 3.2 |
| big-4GiB | ours | 1 | 1 | 4096.0 | 788,063,652 | 1.000 | 523.86 | 1.000 | 1031.27 | 99.4 |

- PASS big-4GiB archive (788,063,652 B) passes unzip -t [reused]
"""


def test_earlier_tables_are_read_by_their_headings(tmp_path):
    new = report.markdown(report.summarize([run("k", "ours", 1234, 2.0)], bench.TOOLS), {},
                          ["PASS big-4GiB archive (1 B) passes 7zz t" + targets.REUSED],
                          {"scope": "targets run", "runs": 3, "other_runs": 1, "kernel_mib": 32})
    for text, corpus, deflate, wall in ((OLD_TABLE, "llvm", None, 13.99), (new, "k", 1234, 2.0)):
        (tmp_path / "r.md").write_text(text)
        rows, big = report.read_markdown(tmp_path / "r.md")
        assert (rows[0]["corpus"], rows[0]["deflate_bytes"], rows[0]["wall_s"]) == (corpus, deflate, wall)
        assert rows[0]["tool"] in ("zip -9", "ours")
        assert len(big) == 1 and "[reused" not in big[0]


@pytest.mark.skipif(not (bench.BIN / "libzipdll.so").exists() or not shutil.which("cc"),
                    reason="needs the build (scripts/build.sh) and a C compiler")
def test_the_compression_floor_writes_the_crc_and_the_level_12_stream(tmp_path):
    (tmp_path / "program").mkdir()
    bench.build_floors(tmp_path)
    folder = tmp_path / "in"
    folder.mkdir()
    inputs = {"a.txt": TEXT, "b.txt": b"x", "c.txt": b"", "d.bin": b"not listed"}
    for name, data in inputs.items():
        (folder / name).write_bytes(data)
    subprocess.run([str(tmp_path / "program" / "compress_steps"), str(folder), "txt"], check=True)
    assert sorted(p.name for p in folder.glob("*.zip")) == ["a.zip", "b.zip", "c.zip"]
    for name in ("a", "b", "c"):
        data, out = inputs[name + ".txt"], (folder / (name + ".zip")).read_bytes()
        assert int.from_bytes(out[:4], "little") == zlib.crc32(data)
        assert zlib.decompress(out[4:], -15) == data
        assert entries.raw_entry(folder / (name + ".zip"), skip=4).stream == len(out) - 4
    for p in folder.glob("*.zip"):
        os.unlink(p)
    subprocess.run([str(tmp_path / "program" / "safe_steps"), str(folder), "txt"], check=True)
    assert (folder / "a.zip").read_bytes() == TEXT


@pytest.mark.parametrize("ours, zopfli, verdict", [
    (999_999, 1_000_000, "PASS"),
    (1_000_000, 1_000_000, "PASS"),  # never larger: equal passes
    (1_000_001, 1_000_000, "MISS"),
])
def test_a_varied_sample_is_never_larger_than_zopfli(ours, zopfli, verdict):
    lines = lines_for([run("v", targets.TWO_CPUS, ours, 1.0), run("v", "zopfli", zopfli, 40.0),
                       run("v", "7zz -mx9", 2 * zopfli, 10.0)], {"v": "varied"})
    assert line(lines, "v size against zopfli").startswith(verdict)


def test_the_varied_summary_names_the_worst_sample_and_the_median():
    ratios = {"a": 1_001_000, "b": 998_000, "c": 1_000_200, "d": 999_000}  # ours' payload over 1,000,000
    runs, roles = [], {}
    for name, ours in ratios.items():
        runs += [run(name, targets.TWO_CPUS, ours, 1.0), run(name, "zopfli", 1_000_000, 40.0),
                 run(name, "7zz -mx9", 1_010_000, 10.0)]
        roles[name] = "varied"
    summary = line(lines_for(runs, roles), "SUMMARY", "over zopfli")
    assert "worst 1.0010 (a)" in summary and "best 0.9980 (b)" in summary
    assert "median 0.9996" in summary  # between 0.9990 and 1.0002
    assert line(lines_for(runs, roles), "a size against zopfli").startswith("MISS")


def test_run_sh_installs_every_package_the_varied_samples_come_from():
    import corpus
    script = (Path(__file__).parent / "run.sh").read_text()
    lines = [l.split("#", 1)[0] for l in script.split("packages=(", 1)[1].splitlines()]
    listed = set(" ".join(lines).split(")", 1)[0].split())
    assert set(corpus.VARIED_PACKAGES) <= listed, set(corpus.VARIED_PACKAGES) - listed
