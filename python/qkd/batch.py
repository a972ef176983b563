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
        # No fsync, as qkd encode: a killed worker loses nothing it wrote, and after a crash
        # of the machine the next run takes an output cut short for a missing one.
        temporary.write_bytes(data)
        os.replace(temporary, target)
        return len(data) // 9, None
    except Exception as e:  # one file's failure is reported, never the run's
        temporary.unlink(missing_ok=True)
        return 0, f"{type(e).__name__}: {e}"


def encode_files(jobs: list[tuple[str, str, str]], mode: int = MODE_REFERENCE) -> list[tuple[str, int, str | None]]:
    """Runs on a worker: encode_file over (name, src, dst) triples, one task for many
    short files. An output that is there already was finished by a worker that died
    before it could report it."""
    return [(name, *((-1, None) if _finished(pathlib.Path(dst)) else encode_file(src, dst, mode)))
            for name, src, dst in jobs]


def chunks(todo: list[tuple[str, pathlib.Path, pathlib.Path]], workers: int, most_bytes: int) -> list[list]:
    """The files in tasks of at most most_bytes of input, and at least eight tasks per worker
    where there are files enough: the scheduler's cost per task then weighs little, and the
    last tasks still spread over every worker."""
    sizes = [path.stat().st_size for _, path, _ in todo]
    limit = max(1, min(most_bytes, sum(sizes) // (8 * max(1, workers))))
    out, current, held = [], [], 0
    for (name, path, output), size in zip(todo, sizes):
        if current and held + size > limit:
            out.append(current)
            current, held = [], 0
        current.append((name, str(path), str(output)))
        held += size
    if current:
        out.append(current)
    return out


def _finished(output: pathlib.Path) -> bool:
    """Whole frames: an output that a crash left empty or cut short is coded again."""
    try:
        size = output.stat().st_size
    except FileNotFoundError:
        return False
    return size > 0 and size % 9 == 0


def plan(src: pathlib.Path, dst: pathlib.Path) -> tuple[list[tuple[str, pathlib.Path, pathlib.Path]], int]:
    """The (name, input, output) of every input whose output is not finished, and how many are."""
    todo, done = [], 0
    for path in sorted(src.rglob("*")):
        if path.suffix.lower() not in _SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        output = dst / relative.with_suffix(".qkd")
        if _finished(output):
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
    parser.add_argument("--chunk-mb", type=int, default=8, metavar="MB",
                        help="input per task at most, in MiB (short files go many to a task; default 8)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to reach the scheduler")
    parser.add_argument("-q", "--quiet", action="store_true", help="no line per file")
    args = parser.parse_args(argv)
    if not args.src.is_dir():
        parser.error(f"{args.src}: not a folder")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be 1 or more")
    if args.chunk_mb < 1:
        parser.error("--chunk-mb must be 1 or more")
    src, dst = args.src.resolve(), args.dst.resolve()
    if dst == src or src in dst.parents:
        parser.error(f"{args.dst}: the outputs may not go inside the inputs' tree")
    mode = MODE_PERCEPTUAL if args.mode == "perceptual" else MODE_REFERENCE

    remove_partials(dst)
    todo, done = plan(src, dst)
    print(f"qkd.batch: {len(todo)} to code, {done} already done", file=sys.stderr)
    failed = []
    if todo:
        try:
            from distributed import as_completed
        except ImportError as e:
            print(f"qkd.batch: {e}: it needs Dask's distributed (Debian: python3-distributed)", file=sys.stderr)
            return 2
        started = time.monotonic()
        try:
            client = _client(args)
        except (OSError, TimeoutError) as e:
            print(f"qkd.batch: no cluster at {args.scheduler or 'this machine'}: {e}", file=sys.stderr)
            return 2
        with client:
            workers = len(client.scheduler_info()["workers"])
            tasks = chunks(todo, workers, args.chunk_mb << 20)
            futures = {client.submit(encode_files, task, mode, key=f"qkd-batch-{uuid.uuid4().hex}", pure=False): task
                       for task in tasks}
            n = 0
            for future in as_completed(futures):
                try:
                    results = future.result()
                except Exception as e:  # the task itself was lost (it killed its workers)
                    results = [(name, 0, f"{type(e).__name__}: {e}") for name, _, _ in futures[future]]
                for name, frames, error in results:
                    n += 1
                    if error:
                        failed.append(name)
                        print(f"qkd.batch: [{n}/{len(todo)}] {name}: FAILED: {error}", file=sys.stderr)
                    elif not args.quiet:
                        done_by = "finished before its worker died" if frames < 0 else f"{frames} frames"
                        print(f"qkd.batch: [{n}/{len(todo)}] {name}: {done_by}", file=sys.stderr)
        remove_partials(dst)
        print(f"qkd.batch: {len(todo) - len(failed)} coded, {len(failed)} failed in "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    for name in failed:
        print(f"qkd.batch: not coded: {name}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
