"""Checks the distances against pairs whose order a listener knows: the same
speech with more or less added noise, and another coder at three bit rates.
For each ladder, the share of files on which each measure puts every
neighbouring pair in the known order, and the mean values; the recognizer's
word errors on the English prompts beside them, as a second witness."""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import os
import subprocess
import sys
import tempfile

import numpy as np

import evaluate
import measures
import speech

LADDERS = {
    # name: steps from best to worst
    "white noise": ["white 30 dB", "white 20 dB", "white 10 dB"],
    "babble noise": ["babble 25 dB", "babble 15 dB", "babble 5 dB"],
    "other coder": ["coder 3200", "coder 2400", "coder 1300"],
}
_W = {}


def _init(qkd, talkers, work, modes, language):
    _W.update(codec=evaluate.Codec(qkd), talkers=talkers, work=work, modes=modes, language=language)


def add_noise(x, v, snr):
    return x + v * np.sqrt(speech.active_power(x) / (v * v).mean() / 10.0 ** (snr / 10.0))


def other_coder(x, rate, work):
    src, bits, out = (os.path.join(work, f"c2_{rate}.{e}") for e in ("in.raw", "bit", "out.raw"))
    speech.write_pcm(src, x)
    subprocess.run(["c2enc", str(rate), src, bits], check=True, capture_output=True)
    subprocess.run(["c2dec", str(rate), bits, out], check=True, capture_output=True)
    return speech.read_pcm(out)


def _task(args):
    item, words = args
    x = np.round(speech.at_peak_level(speech.read_pcm(item.path), -16))
    seed = speech.seed_of(item.name, "check")
    white = np.random.default_rng(seed).standard_normal(len(x))
    babble = speech.babble_noise(len(x), seed, _W["talkers"])
    out = {}
    with tempfile.TemporaryDirectory(dir=_W["work"]) as work:
        for snr in (30, 20, 10):
            out[f"white {snr} dB"] = (np.round(add_noise(x, white, snr)), 0)
        for snr in (25, 15, 5):
            out[f"babble {snr} dB"] = (np.round(add_noise(x, babble, snr)), 0)
        for rate in (3200, 2400, 1300):
            y = other_coder(x, rate, work)
            out[f"coder {rate}"] = (y, None)
        src = os.path.join(work, "in.raw")
        speech.write_pcm(src, x)
        for mode in _W["modes"]:
            y, _, _ = _W["codec"].run(mode, src, work)
            out[f"qkd {mode}"] = (y, None)
        result = {}
        heard_paths = []
        for name, (y, delay) in out.items():
            d = measures.align_delay(x, y) if delay is None else delay
            lsd = measures.log_spectral_distance_frames(x, y, d)
            num, den = measures.bark_spectral_distortion_frames(x, y, d)
            short, extended = measures.intelligibility_segments(x, y, d)
            result[name] = dict(lsd=float(lsd.mean()) if len(lsd) else 0.0, lsd_sum=float(lsd.sum()),
                                lsd_n=len(lsd), bsd_num=float(num.sum()), bsd_den=float(den.sum()),
                                stoi_sum=float(short.sum()), estoi_sum=float(extended.sum()), segments=len(short),
                                delay=d)
            if words is not None:
                p = os.path.join(work, f"h{len(heard_paths)}.raw")
                speech.write_pcm(p, y)
                heard_paths.append((name, p))
        if heard_paths:
            rec = os.path.join(work, "rec")
            os.mkdir(rec)
            heard = speech.recognize([p for _, p in heard_paths], rec, _W["language"])
            for (name, _), hyp in zip(heard_paths, heard):
                result[name]["words"] = len(words)
                result[name]["errors"] = speech.word_errors(words, hyp)
    return item.source, result


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qkd", default=os.path.join(evaluate.REPO, "build-eval", "bin", "qkd"))
    ap.add_argument("--corpus", default=os.path.join(evaluate.REPO, "tools", "train", "corpus"))
    ap.add_argument("--out", default=os.path.join(evaluate.HERE, "out"))
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--every", type=int, default=3, help="every Nth held-out file of each source (default 3)")
    args = ap.parse_args()
    items = speech.read_manifest(args.corpus)
    by = collections.defaultdict(list)
    for it in speech.natural(items, "holdout"):
        by[it.source].append(it)
    held = [it for s in sorted(by) for it in by[s][::args.every]]
    talkers = [it.path for it in speech.natural(items, "train")]
    words = speech.prompt_words(held)[0]
    tasks = [(it, words.get(it.name)) for it in held]
    work = os.path.join(args.out, "work")
    os.makedirs(work, exist_ok=True)
    language, _ = speech.write_prompt_language(words, os.path.join(args.out, "lm"))
    modes = evaluate.listed_modes(args.qkd)
    with multiprocessing.Pool(args.jobs, _init, (args.qkd, talkers, work, modes, language)) as pool:
        results = pool.map(_task, tasks, chunksize=1)

    lines = [f"Known-order check on {len(results)} held-out files (one in {args.every} of each source, "
             "-16 dBFS peak). Share of files on which a measure puts a pair in the known order (the "
             "better signal nearer the input), and the pooled values.", ""]
    # Each as a distance (lower is better), None where a file cannot be scored.
    def value(r, key):
        if key == "lsd":
            return r["lsd"]
        if key == "bsd":
            return r["bsd_num"] / r["bsd_den"] if r["bsd_den"] else 0.0
        return -r[f"{key}_sum"] / r["segments"] if r["segments"] else None

    keys = ("lsd", "bsd", "stoi", "estoi")

    def share(steps):
        """Percentage of the files that can be scored with every step in order."""
        out = []
        for k in keys:
            v = [[value(r[s], k) for s in steps] for _, r in results]
            v = [x for x in v if None not in x]
            ok = sum(all(a < b for a, b in zip(x, x[1:])) for x in v)
            out.append(f"{100.0 * ok / len(v):.1f} %" if v else "–")
        return " | ".join(out)

    lines += ["| better < worse | LSD in order | BSD in order | STOI in order | ESTOI in order |",
              "|---|---|---|---|---|"]
    for ladder, steps in LADDERS.items():
        for i, a in enumerate(steps):
            for b in steps[i + 1:]:
                lines.append(f"| {a} < {b} | {share([a, b])} |")
        lines.append(f"| {ladder}: whole ladder | {share(steps)} |")
    lines += ["", "| signal | LSD dB | BSD | STOI | ESTOI | words | WER % | delay |", "|" + "---|" * 8]
    for name in [s for steps in LADDERS.values() for s in steps] + [f"qkd {m}" for m in modes]:
        t = collections.Counter()
        delays = []
        for _, r in results:
            for k in ("lsd_sum", "lsd_n", "bsd_num", "bsd_den", "stoi_sum", "estoi_sum", "segments", "words", "errors"):
                t[k] += r[name].get(k, 0)
            delays.append(r[name]["delay"])
        wer = f"{100.0 * t['errors'] / t['words']:.1f}" if t["words"] else "–"
        lines.append(f"| {name} | {t['lsd_sum'] / t['lsd_n']:.3f} | {t['bsd_num'] / t['bsd_den']:.4f} | "
                     f"{t['stoi_sum'] / t['segments']:.3f} | {t['estoi_sum'] / t['segments']:.3f} | "
                     f"{t['words']} | {wer} | {int(np.median(delays))} |")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "check.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())
