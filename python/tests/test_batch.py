"""qkd.batch on a real Dask scheduler with two worker processes on loopback: the
outputs of `qkd encode -d`, per-file errors, a worker killed mid-run, resumed runs."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import wave

import numpy as np
import pytest

FILES = 16


def _spawn(*args):
    return subprocess.Popen([sys.executable, "-m", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


@pytest.fixture
def cluster(tmp_path):
    """A scheduler and two single-threaded workers without nannies (a killed worker stays dead)."""
    from distributed import Client

    info = tmp_path / "scheduler.json"
    procs = [_spawn("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", str(info))]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() or not info.read_text():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        for name in ("w0", "w1"):
            procs.append(_spawn("distributed.cli.dask_worker", address, "--nthreads", "1", "--no-nanny",
                                "--host", "127.0.0.1", "--no-dashboard", "--name", name))
        with Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        yield address, procs[1:]
    finally:
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()


@pytest.fixture
def tree(tmp_path, speech, tool):
    """SRC: 8000 Hz speech as .raw and .wav in nested folders, and two files the module cannot read;
    REF: what `qkd encode -d` makes of the good ones."""
    src = tmp_path / "src"
    good = []
    for i in range(FILES):
        # Three minutes each, no two alike: long enough for a worker to die in the middle.
        pcm = np.roll(np.tile(speech, 60), 997 * i) // (1 + i % 3)
        path = src / f"part{i % 3}" / ("deep" if i % 2 else "") / f"s{i:02}.{'wav' if i % 4 == 0 else 'raw'}"
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.suffix == ".wav":
            with wave.open(str(path), "wb") as w:
                w.setnchannels(1), w.setsampwidth(2), w.setframerate(8000)
                w.writeframes(pcm.astype("<i2").tobytes())
        else:
            pcm.astype("<i2").tofile(path)
        good.append(path)
    (src / "bad").mkdir()
    (src / "bad" / "odd.raw").write_bytes(b"\0" * 301)
    with wave.open(str(src / "bad" / "wide.wav"), "wb") as w:
        w.setnchannels(2), w.setsampwidth(2), w.setframerate(8000)
        w.writeframes(b"\0" * 4000)
    ref = tmp_path / "ref"
    tool("encode", *map(str, good), "-d", str(ref))
    return src, ref, [p.relative_to(src) for p in good]


def _batch(*args, **kw):
    return subprocess.Popen([sys.executable, "-m", "qkd.batch", *map(str, args)], stderr=subprocess.PIPE, text=True,
                            **kw)


def _check_outputs(dst, ref, good):
    for relative in good:
        out = dst / relative.with_suffix(".qkd")
        assert out.read_bytes() == (ref / relative.with_suffix(".qkd").name).read_bytes(), relative
    made = sorted(p.relative_to(dst) for p in dst.rglob("*") if p.is_file())
    assert made == sorted(r.with_suffix(".qkd") for r in good)  # no partial file, nothing for the bad inputs


def test_worker_killed_mid_run(cluster, tree, tmp_path):
    address, workers = cluster
    src, ref, good = tree
    dst = tmp_path / "dst"
    run = _batch(src, dst, "--scheduler", address)
    lines = []
    for line in run.stderr:
        lines.append(line)
        if "[1/" in line:
            os.killpg(workers[0].pid, signal.SIGKILL)  # the other tasks in flight go to the other worker
            workers[0].wait()
            killed_at = len(lines)
    assert run.wait(timeout=300) == 1, "".join(lines)
    report = "".join(lines)
    assert len(lines) > killed_at + FILES // 2, report  # most of the work came after the kill
    assert "bad/odd.raw: FAILED: ValueError: 301 bytes" in report
    assert "bad/wide.wav: FAILED: ValueError: 8000 Hz, 2 channel(s)" in report
    assert f"{FILES} coded, 2 failed" in report
    _check_outputs(dst, ref, good)


def test_resumed_run_codes_only_what_is_missing(cluster, tree, tmp_path):
    address, _ = cluster
    src, ref, good = tree
    dst = tmp_path / "dst"
    assert _batch(src, dst, "--scheduler", address, "-q").wait(timeout=300) == 1
    kept = {p: p.stat().st_mtime_ns for p in dst.rglob("*.qkd")}
    missing = [dst / good[3].with_suffix(".qkd"), dst / good[8].with_suffix(".qkd")]
    for path in missing:
        path.unlink()
        del kept[path]
    # What a worker killed while writing leaves: never taken for a finished output.
    leftover = missing[0].with_name(f".{missing[0].name}.0123abcd.partial")
    leftover.write_bytes(b"\1" * 5)
    # What a crash of the machine may leave: an output cut short, coded again.
    cut = dst / good[5].with_suffix(".qkd")
    cut.write_bytes(cut.read_bytes()[:100])
    del kept[cut]
    # Without --scheduler: a cluster of its own.
    run = _batch(src, dst, "--workers", "2")
    _, report = run.communicate(timeout=300)
    assert run.returncode == 1, report
    assert f"5 to code, {FILES - 3} already done" in report  # the two missing, the one cut, the two bad ones
    assert "3 coded, 2 failed" in report
    assert {p: p.stat().st_mtime_ns for p in kept} == kept
    _check_outputs(dst, ref, good)


@pytest.mark.parametrize("args, message", [
    (["missing-folder", "out"], "not a folder"),
    (["{src}", "{src}/out"], "inside the inputs' tree"),
    (["{src}", "out", "--workers", "0"], "--workers must be 1 or more"),
    (["{src}", "out", "--scheduler", "tcp://127.0.0.1:9", "--timeout", "2"], "no cluster at tcp://127.0.0.1:9"),
])
def test_refuses_bad_arguments(tree, tmp_path, args, message):
    src = tree[0]
    run = _batch(*(a.format(src=src) for a in args), cwd=tmp_path)
    _, report = run.communicate(timeout=60)
    assert run.returncode == 2 and message in report, report
    assert not (tmp_path / "out").exists() and not (src / "out").exists()
