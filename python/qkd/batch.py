"""Encodes a tree of speech files on a Dask cluster: the same .qkd files as `qkd encode -d`.

    python3 -m qkd.batch SRC DST [--scheduler ADDRESS] [--workers N] [--mode perceptual]

Every .raw (8000 Hz, 16-bit signed little-endian mono) and .wav file under SRC
becomes DST/<its folder under SRC>/<name>.qkd. The workers read SRC and write
DST themselves, so both must lie at the same paths on every worker's machine (a
shared file system). Without --scheduler the run starts a cluster of its own on
this machine, one single-threaded worker process per core (or --workers).

A finished output is kept: a run that stopped, or lost a worker, is run again
and codes only what is missing. An output appears only when it is complete (it
is written to a temporary beside it, then renamed), so none is ever partial. A
file that cannot be coded is reported with its reason and the others go on; the
exit status is then 1.

The module reads WAV files of 8000 Hz, 16-bit mono PCM only; others are
reported as errors: `qkd encode` resamples and mixes down any audio file.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time
import uuid
import wave

import numpy as np

from . import MODE_PERCEPTUAL, MODE_REFERENCE, SAMPLE_RATE, encode

_SUFFIXES = (".raw", ".wav")
_PARTIAL = ".partial"


def _pcm(path: pathlib.Path) -> np.ndarray:
    if path.suffix.lower() == ".raw":
        data = path.read_bytes()
        if len(data) % 2:
            raise ValueError(f"{len(data)} bytes: raw 16-bit PCM has an even number")
        return np.frombuffer(data, dtype="<i2")
    with wave.open(str(path), "rb") as w:
        shape = (w.getframerate(), w.getnchannels(), 8 * w.getsampwidth())
        if shape != (SAMPLE_RATE, 1, 16):
            raise ValueError(f"{shape[0]} Hz, {shape[1]} channel(s), {shape[2]}-bit: this reads "
                             f"{SAMPLE_RATE} Hz 16-bit mono WAV only (qkd encode converts any audio file)")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def encode_file(src: str, dst: str, mode: int = MODE_REFERENCE) -> tuple[int, str | None]:
    """Runs on a worker: codes src into dst, which appears only when complete.
    Returns the number of frames and None, or 0 and the reason it failed."""
    target = pathlib.Path(dst)
    temporary = target.with_name(f".{target.name}.{uuid.uuid4().hex}{_PARTIAL}")
    try:
        data = encode(_pcm(pathlib.Path(src)), mode=mode)
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(temporary, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
        return len(data) // 9, None
    except Exception as e:  # one file's failure is reported, never the run's
        temporary.unlink(missing_ok=True)
        return 0, f"{type(e).__name__}: {e}"


def plan(src: pathlib.Path, dst: pathlib.Path) -> tuple[list[tuple[str, pathlib.Path, pathlib.Path]], int]:
    """The (name, input, output) of every input whose output is missing, and how many are done."""
    todo, done = [], 0
    for path in sorted(src.rglob("*")):
        if path.suffix.lower() not in _SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        output = dst / relative.with_suffix(".qkd")
        if output.exists():
            done += 1
        else:
            todo.append((str(relative), path, output))
    return todo, done


def remove_partials(dst: pathlib.Path) -> None:
    """Temporaries that a killed worker left behind."""
    if dst.is_dir():
        for path in dst.rglob(f".*.qkd.*{_PARTIAL}"):
            path.unlink(missing_ok=True)


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler, timeout=args.timeout)
    workers = args.workers or len(os.sched_getaffinity(0))
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qkd.batch", description=__doc__.split("\n\n")[0])
    parser.add_argument("src", type=pathlib.Path, help="the tree of .raw and .wav files")
    parser.add_argument("dst", type=pathlib.Path, help="where the .qkd files go, in the same folders")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, e.g. tcp://10.0.0.1:8786 "
                        "(default: a cluster of this machine's cores)")
    parser.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster")
    parser.add_argument("--mode", choices=("reference", "perceptual"), default="reference",
                        help="the encoder mode, as qkd encode --mode")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to reach the scheduler")
    parser.add_argument("-q", "--quiet", action="store_true", help="no line per file")
    args = parser.parse_args(argv)
    if not args.src.is_dir():
        parser.error(f"{args.src}: not a folder")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be 1 or more")
    src, dst = args.src.resolve(), args.dst.resolve()
    if dst == src or src in dst.parents:
        parser.error(f"{args.dst}: the outputs may not go inside the inputs' tree")
    mode = MODE_PERCEPTUAL if args.mode == "perceptual" else MODE_REFERENCE

    remove_partials(dst)
    todo, done = plan(src, dst)
    print(f"qkd.batch: {len(todo)} to code, {done} already done", file=sys.stderr)
    failed = []
    if todo:
        from distributed import as_completed

        started = time.monotonic()
        with _client(args) as client:
            futures = {client.submit(encode_file, str(path), str(output), mode, key=f"qkd-{name}-{uuid.uuid4().hex}",
                                     pure=False): name for name, path, output in todo}
            for n, future in enumerate(as_completed(futures), 1):
                name = futures[future]
                try:
                    frames, error = future.result()
                except Exception as e:  # the task itself was lost (it killed its workers)
                    frames, error = 0, f"{type(e).__name__}: {e}"
                if error:
                    failed.append(name)
                    print(f"qkd.batch: [{n}/{len(todo)}] {name}: FAILED: {error}", file=sys.stderr)
                elif not args.quiet:
                    print(f"qkd.batch: [{n}/{len(todo)}] {name}: {frames} frames", file=sys.stderr)
        remove_partials(dst)
        print(f"qkd.batch: {len(todo) - len(failed)} coded, {len(failed)} failed in "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    for name in failed:
        print(f"qkd.batch: not coded: {name}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
