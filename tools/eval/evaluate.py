"""Codes the corpus's held-out natural speech with every encoder mode at three
levels, clean and in noise, and prints one table per mode (and the uncoded
input), per source and per condition. tools/eval/run.sh sets it up."""

from __future__ import annotations

import argparse
import collections
import dataclasses
import math
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

import measures
import speech

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

FIELDS = ("lsd_sum", "lsd_frames", "bsd_num", "bsd_den", "stoi_sum", "estoi_sum", "segments", "pitch_frames",
          "voicing_errors", "both_voiced", "gross", "words", "word_errors", "clipped")


def listed_modes(qkd: str) -> list[str]:
    """reference, then the other modes `qkd encode --help` lists for --mode."""
    text = subprocess.run([qkd, "encode", "--help"], capture_output=True, text=True).stdout
    modes = ["reference"]
    for line in text.splitlines():
        if "--mode" not in line:
            continue
        m = re.search(r"\{([^}]*)\}", line) or re.search(r"(\w+(?:\|\w+)+)", line)
        if m:
            for w in re.split(r"[,|]", m.group(1)):
                w = w.strip()
                if w and w not in modes:
                    modes.append(w)
    return modes


# The decodings: `qkd decode` options of each. A mode decoded otherwise than by
# the reference is named MODE/DECODING. enhanced=STAGE+STAGE... is the enhanced
# decoding with only those of its stages (or none), to measure what each does.
DECODINGS = {"reference": [], "enhanced": ["--enhance"]}
STAGES = ("noise", "learned")


def decoding_options(dec: str) -> list[str] | None:
    """qkd decode's options of a decoding, None for an unknown one."""
    if dec in DECODINGS:
        return DECODINGS[dec]
    name, _, stages = dec.partition("=")
    if name != "enhanced" or not stages:
        return None
    picked = stages.split("+")
    if picked != ["none"] and not set(picked) <= set(STAGES):
        return None
    return ["--enhance-stages", ",".join(picked)]


def split_mode(mode: str) -> tuple[str, str]:
    """(encoder mode, decoding) of a mode name."""
    enc, _, dec = mode.rpartition("/")
    return (enc, dec) if enc and decoding_options(dec) is not None else (mode, "reference")


class Codec:
    def __init__(self, qkd: str):
        self.qkd = qkd

    def run(self, mode: str, pcm_path: str, work: str) -> tuple[np.ndarray, np.ndarray, str]:
        """Decoded samples, coded (pitch, voicing) rows and the decoded file."""
        encoding, decoding = split_mode(mode)
        name, *extra = encoding.split(":")
        tag = re.sub(r"[^A-Za-z0-9]+", "_", encoding)
        coded = os.path.join(work, f"{tag}.qkd")
        decoded = os.path.join(work, f"{re.sub(r'[^A-Za-z0-9]+', '_', mode)}.dec.raw")
        # One encoding serves every decoding of it in the same folder.
        if not os.path.exists(coded):
            enc = [self.qkd, "encode", "-q"] + ([] if name == "reference" else ["--mode", name]) + extra
            subprocess.run(enc + [pcm_path, coded], check=True, capture_output=True)
        subprocess.run([self.qkd, "decode", "-q"] + decoding_options(decoding) + [coded, decoded], check=True,
                       capture_output=True)
        info = subprocess.run([self.qkd, "info", "--frames", coded], check=True, capture_output=True, text=True)
        return speech.read_pcm(decoded), measures.parse_frames_csv(info.stdout), decoded


# Worker state, set once per process.
_W = {}


def _init(qkd, talkers, work_root, language):
    os.environ["OMP_NUM_THREADS"] = "1"
    _W.update(codec=Codec(qkd), talkers=talkers, work=work_root, language=language)


def _delay_task(args):
    item, mode = args
    with tempfile.TemporaryDirectory(dir=_W["work"]) as work:
        x = speech.at_peak_level(speech.read_pcm(item.path), -16)
        src = os.path.join(work, "in.raw")
        speech.write_pcm(src, x)
        out, _, _ = _W["codec"].run(mode, src, work)
        return mode, measures.align_delay(np.round(x), out)


def _item_task(args):
    item, modes, delays, words, levels, noises = args
    codec = _W["codec"]
    clean = speech.read_pcm(item.path)
    track = measures.pitch_track(clean)
    rows, heard_paths, heard_keys = [], [], []
    with tempfile.TemporaryDirectory(dir=_W["work"]) as work:
        for level in levels:
            for noise in noises:
                cond = os.path.join(work, f"{-level}{noise}")
                os.mkdir(cond)
                x = speech.condition_input(clean, item.name, level, noise, _W["talkers"])
                src = os.path.join(cond, "in.raw")
                clipped = speech.write_pcm(src, x)
                x = speech.read_pcm(src)
                base = dict(source=item.source, file=item.name, level=level, noise=noise)
                rows.append(dict(base, mode="input", clipped=clipped))
                if words is not None:
                    heard_paths.append(src)
                    heard_keys.append(len(rows) - 1)
                for mode in modes:
                    out, frames, decoded = codec.run(mode, src, cond)
                    d = delays[mode]
                    lsd = measures.log_spectral_distance_frames(x, out, d)
                    num, den = measures.bark_spectral_distortion_frames(x, out, d)
                    short, extended = measures.intelligibility_segments(x, out, d)
                    pe = measures.pitch_errors(track, frames)
                    rows.append(dict(base, mode=mode, lsd_sum=float(lsd.sum()), lsd_frames=len(lsd),
                                     bsd_num=float(num.sum()), bsd_den=float(den.sum()),
                                     stoi_sum=float(short.sum()), estoi_sum=float(extended.sum()),
                                     segments=len(short), pitch_frames=pe.frames,
                                     voicing_errors=pe.voicing_errors, both_voiced=pe.both_voiced, gross=pe.gross,
                                     clipped=clipped))
                    if words is not None:
                        heard_paths.append(decoded)
                        heard_keys.append(len(rows) - 1)
        if heard_paths:
            rec = os.path.join(work, "rec")
            os.mkdir(rec)
            for k, hyp in zip(heard_keys, speech.recognize(heard_paths, rec, _W["language"])):
                rows[k]["words"] = len(words)
                rows[k]["word_errors"] = speech.word_errors(words, hyp)
                rows[k]["heard"] = " ".join(hyp)
    return rows


@dataclasses.dataclass(frozen=True)
class Measure:
    name: str
    num: str  # pooled numerator field
    den: str  # pooled denominator field
    scale: float
    digits: int  # in the tables; one more for changes
    higher_is_better: bool = False
    support: int = 0  # denominator a single file needs to be ranked as the worst


MEASURES = (
    Measure("WER %", "word_errors", "words", 100.0, 1),
    Measure("LSD dB", "lsd_sum", "lsd_frames", 1.0, 3),
    Measure("BSD", "bsd_num", "bsd_den", 1.0, 4),
    Measure("STOI", "stoi_sum", "segments", 1.0, 3, higher_is_better=True),
    Measure("ESTOI", "estoi_sum", "segments", 1.0, 3, higher_is_better=True),
    # A file with a handful of frames voiced in both would rank on chance.
    Measure("GPE %", "gross", "both_voiced", 100.0, 1, support=20),
    Measure("VDE %", "voicing_errors", "pitch_frames", 100.0, 1),
)
CODED_ONLY = {"LSD dB", "BSD", "STOI", "ESTOI", "GPE %", "VDE %"}


def value(t, m: Measure, support: int = 0):
    return m.scale * t[m.num] / t[m.den] if t[m.den] > 0 and t[m.den] >= support else None


def total(rows):
    t = collections.Counter()
    names = set()
    for r in rows:
        names.add(r["file"])
        for k in FIELDS:
            t[k] += r.get(k, 0)
    t["files"] = len(names)
    return t


def paired_interval(rows, mode, m: Measure, base="reference", draws=2000):
    """95 % interval of the mode's pooled measure minus the base mode's, by a
    seeded bootstrap over the files (each with all its conditions)."""
    per = collections.defaultdict(lambda: np.zeros(4))
    for r in rows:
        if r["mode"] in (mode, base) and r.get(m.den):
            v = per[r["file"]]
            k = 0 if r["mode"] == mode else 2
            v[k] += r[m.num]
            v[k + 1] += r[m.den]
    if not per:
        return None
    a = np.array(list(per.values()))
    pick = np.random.default_rng(17).integers(0, len(a), size=(draws, len(a)))
    s = a[pick].sum(axis=1)
    diff = m.scale * (s[:, 0] / s[:, 1] - s[:, 2] / s[:, 3])
    return np.percentile(diff, 2.5), np.percentile(diff, 97.5)


def cells(t, coded: bool):
    out = [str(t["files"]), str(int(t["words"])) if t["words"] else "–"]
    for m in MEASURES:
        v = value(t, m) if coded or m.name not in CODED_ONLY else None
        out.append("–" if v is None else f"{v:.{m.digits}f}")
    return out


HEAD = ["files", "words"] + [m.name for m in MEASURES]


def table(title, first, keyed, coded):
    lines = [f"### {title}", "", "| " + " | ".join([first] + HEAD) + " |",
             "|" + "---|" * (len(HEAD) + 1)]
    for key, rows in keyed:
        lines.append("| " + " | ".join([key] + cells(total(rows), coded)) + " |")
    return "\n".join(lines) + "\n"


def worst_files(rows, m: Measure, percent: float = 0.0):
    """(value, file) of the file whose pooled rows are worst on the measure,
    or, with percent, the file that many percent of the ranked files reach
    or fall below (nearest rank): a source's worst file is often a
    half-second prompt whose score moves by chance, its 5th percentile less."""
    by = collections.defaultdict(list)
    for r in rows:
        by[r["file"]].append(r)
    scored = [(v, f) for f, rs in by.items() if (v := value(total(rs), m, m.support)) is not None]
    if not scored:
        return None
    scored.sort(reverse=not m.higher_is_better)
    return scored[max(math.ceil(percent / 100.0 * len(scored)) - 1, 0)]


def short_name(name: str, source: str | None) -> str:
    """audio/<source>/<speaker>/<n>.raw without what the row already says."""
    name = re.sub(r"^audio/", "", re.sub(r"\.raw$", "", name))
    return name[len(source) + 1:] if source and name.startswith(source + "/") else name


def worst_table(title, first, keyed):
    lines = [f"### {title}", "", "| " + " | ".join([first] + [m.name for m in MEASURES]) + " |",
             "|" + "---|" * (len(MEASURES) + 1)]
    for key, source, rows in keyed:
        out = []
        for m in MEASURES:
            w = worst_files(rows, m)
            out.append("–" if w is None else f"{w[0]:.{m.digits}f} `{short_name(w[1], source)}`")
        lines.append("| " + " | ".join([key] + out) + " |")
    return "\n".join(lines) + "\n"


def groups(mine, levels, noises):
    sources = sorted({r["source"] for r in mine})
    by_source = [(s, s, [r for r in mine if r["source"] == s]) for s in sources]
    by_cond = [(f"{lv} dBFS {nz}", None, [r for r in mine if r["level"] == lv and r["noise"] == nz])
               for lv in levels for nz in noises]
    return by_source, by_cond


def report(rows, modes, levels, noises):
    parts = []
    for mode in ["input"] + modes:
        mine = [r for r in rows if r["mode"] == mode]
        coded = mode != "input"
        by_source, by_cond = groups(mine, levels, noises)
        everything = [("**all**", mine)]
        parts.append(table(f"{mode}: by source, all levels and noises", "source",
                           [(k, rs) for k, _, rs in by_source] + everything, coded))
        parts.append(table(f"{mode}: by condition, all sources", "condition",
                           [(k, rs) for k, _, rs in by_cond] + everything, coded))
        if coded:
            parts.append(worst_table(f"{mode}: worst file of each source (all its conditions pooled)", "source",
                                     by_source))
            parts.append(worst_table(f"{mode}: worst file of each condition", "condition", by_cond))
    if len(modes) > 1:
        parts.append(comparison(rows, modes, levels, noises))
    return "\n".join(parts)


def comparison(rows, modes, levels, noises):
    """Each mode against the reference, and each other decoding against the
    reference decoding of the same frames, per source: the change of every
    measure's mean (with a bootstrap interval for ESTOI) and of its worst
    file (negative is better for the distances and error rates, positive
    for STOI and ESTOI)."""
    estoi = next(m for m in MEASURES if m.name == "ESTOI")
    wer = MEASURES[0]
    names = [m.name.split()[0] for m in MEASURES]
    lines = []
    for mode in modes[1:]:
        enc, dec = split_mode(mode)
        base = enc if dec != "reference" else "reference"
        ours = [r for r in rows if r["mode"] == mode]
        theirs = [r for r in rows if r["mode"] == base]
        ours_src, _ = groups(ours, levels, noises)
        theirs_src, _ = groups(theirs, levels, noises)
        keyed = list(zip(ours_src, theirs_src)) + [(("**all**", None, ours), ("**all**", None, theirs))]
        for what, percent in (("mean", None), ("worst file", 0.0), ("5th-percentile file", 5.0)):
            head = names + (["ESTOI 95 %"] if what == "mean" else [])
            lines += [f"### {mode} minus {base}, {what} by source (lower is better, but higher for STOI "
                      "and ESTOI)", "", "| source | " + " | ".join(head) + " |", "|" + "---|" * (len(head) + 1)]
            for (key, _, a), (_, _, b) in keyed:
                out = []
                for m in MEASURES:
                    if what == "mean":
                        va, vb = value(total(a), m), value(total(b), m)
                    else:
                        wa, wb = worst_files(a, m, percent), worst_files(b, m, percent)
                        va, vb = (wa[0], wb[0]) if wa and wb else (None, None)
                    out.append("–" if va is None or vb is None else f"{va - vb:+.{m.digits + 1}f}")
                if what == "mean":
                    ci = paired_interval(a + b, mode, estoi, base)
                    out.append("–" if ci is None else f"{ci[0]:+.3f} to {ci[1]:+.3f}")
                lines.append(f"| {key} | " + " | ".join(out) + " |")
            lines.append("")
        ci = paired_interval(rows, mode, wer, base)
        if ci:
            lines += [f"WER change, 95 % interval by a bootstrap over the prompts: {ci[0]:+.2f} to {ci[1]:+.2f}.", ""]
    return "\n".join(lines)


def read_rows(path):
    rows = []
    with open(path) as f:
        keys = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(keys, line.rstrip("\n").split("\t")))
            for k in FIELDS + ("level",):
                r[k] = float(r[k]) if r.get(k) else 0
            r["level"] = int(r["level"])
            rows.append(r)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--qkd", default=os.path.join(REPO, "build-eval", "bin", "qkd"))
    ap.add_argument("--corpus", default=os.path.join(REPO, "tools", "train", "corpus"))
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--modes", help="comma-separated (default: reference and every mode qkd lists); a mode may "
                    "carry encoder options after colons, e.g. perceptual:--effort=3")
    ap.add_argument("--decodings", default="reference",
                    help=f"comma-separated decodings of every mode's frames, of {', '.join(DECODINGS)} and "
                    f"enhanced=STAGE+... (only those of {', '.join(STAGES)}, or none) (default: reference); a mode "
                    "decoded otherwise is named MODE/DECODING")
    ap.add_argument("--split", default="holdout", choices=("holdout", "train"),
                    help="the corpus's split to code (default: holdout; train only to look for a fault where "
                    "tuning may look)")
    ap.add_argument("--sources", help="comma-separated: only these sources")
    ap.add_argument("--every", type=int, default=1, metavar="N", help="every N-th file of each source (default 1)")
    ap.add_argument("--quick", action="store_true", help="every 8th file (all English prompts), -16 dBFS clean and babble only")
    ap.add_argument("--tables-from", metavar="ROWS_TSV", help="only print the tables of an earlier run's rows.tsv")
    args = ap.parse_args()
    if args.tables_from:
        rows = read_rows(args.tables_from)
        modes = [m for m in dict.fromkeys(r["mode"] for r in rows) if m != "input"]
        modes = sorted(modes, key=lambda m: m != "reference")
        levels = sorted({r["level"] for r in rows}, reverse=True)
        noises = [n for n in speech.NOISES if any(r["noise"] == n for r in rows)]
        print(report(rows, modes, levels, noises))
        return

    modes = args.modes.split(",") if args.modes else listed_modes(args.qkd)
    if "reference" in modes:
        modes = ["reference"] + [m for m in modes if m != "reference"]
    decodings = args.decodings.split(",")
    if unknown := [d for d in decodings if decoding_options(d) is None]:
        ap.error(f"--decodings: unknown {', '.join(unknown)} (known: {', '.join(DECODINGS)}, enhanced=STAGE+...)")
    modes = [m if d == "reference" else f"{m}/{d}" for m in modes for d in decodings]
    items = speech.read_manifest(args.corpus)
    held = speech.natural(items, args.split)
    if args.sources:
        wanted = args.sources.split(",")
        if unknown := sorted(set(wanted) - {it.source for it in held}):
            ap.error(f"--sources: none of the {args.split} files is of {', '.join(unknown)}")
        held = [it for it in held if it.source in wanted]
    if args.every > 1:
        seen = collections.Counter()
        picked = []
        for it in held:
            if seen[it.source] % args.every == 0:
                picked.append(it)
            seen[it.source] += 1
        held = picked
    talkers = [it.path for it in speech.natural(items, "train")]
    levels, noises = speech.LEVELS, speech.NOISES
    if args.quick:
        by = collections.defaultdict(list)
        for it in held:
            by[it.source].append(it)
        # The English prompts all stay: they are few, and the word errors need them.
        held = [it for s in sorted(by) for k, it in enumerate(by[s]) if k % 8 == 0 or it.package ==
                speech.ENGLISH_PACKAGE]
        levels, noises = (-16,), ("clean", "babble")
    words, no_text, ambiguous = speech.prompt_words(held)

    os.makedirs(args.out, exist_ok=True)
    # The recognizer knows the prompts' text: its errors then come from what it hears.
    language, unknown = speech.write_prompt_language(words, os.path.join(args.out, "lm")) if words else (None, [])
    if unknown:
        print(f"words the dictionary lacks (always errors): {' '.join(unknown)}", file=sys.stderr)
    work_root = os.path.join(args.out, "work")
    os.makedirs(work_root, exist_ok=True)
    started = time.time()
    print(f"modes: {', '.join(modes)}; {len(held)} held-out files, {len(words)} English prompts with "
          f"transcripts ({no_text} without, {ambiguous} with numbers read ambiguously); {args.jobs} jobs",
          file=sys.stderr)
    with multiprocessing.Pool(args.jobs, _init, (args.qkd, talkers, work_root, language)) as pool:
        # The codec's delay, once per mode: the median over clean files spread over the sources.
        probe = held[::max(1, len(held) // 40)]
        found = collections.defaultdict(list)
        for mode, d in pool.imap_unordered(_delay_task, [(it, m) for m in modes for it in probe]):
            found[mode].append(d)
        found = {m: int(np.median(found[m])) for m in modes}
        # The modes of one decoding feed the same decoder with frames on the same
        # grid: one delay for them all (their first mode's), so that no encoder
        # mode gains or loses by its estimate. Decodings may differ in delay.
        first = {}
        for m in modes:
            first.setdefault(split_mode(m)[1], m)
        delays = {m: found[first[split_mode(m)[1]]] for m in modes}
        print("delays found: " + ", ".join(f"{m} {found[m]}" for m in modes) + "; used: " +
              ", ".join(f"{m} {found[m]}" for m in first.values()), file=sys.stderr)
        tasks = [(it, modes, delays, words.get(it.name), levels, noises) for it in held]
        # Long files first, so that the last task does not run alone.
        tasks.sort(key=lambda t: (-(t[3] is not None), -os.path.getsize(t[0].path)))
        rows = []
        for k, got in enumerate(pool.imap_unordered(_item_task, tasks), 1):
            rows += got
            if k % 20 == 0 or k == len(tasks):
                print(f"  {k}/{len(tasks)} files, {time.time() - started:.0f} s", file=sys.stderr)
    rows.sort(key=lambda r: (r["file"], -r["level"], noises.index(r["noise"]), r["mode"]))

    with open(os.path.join(args.out, "rows.tsv"), "w") as f:
        keys = ["file", "source", "level", "noise", "mode"] + list(FIELDS) + ["heard"]
        f.write("\t".join(keys) + "\n")
        for r in rows:
            f.write("\t".join(str(r.get(k, "")) for k in keys) + "\n")
    what = "Held-out" if args.split == "holdout" else "Training"
    head = (f"{what} natural speech of the corpus ({args.corpus}), {len(held)} files; levels "
            f"{', '.join(f'{lv} dBFS' for lv in levels)} (peak); noises {', '.join(noises)} "
            f"(at {speech.SNR_DB:g} dB SNR); codec delay "
            + ", ".join(f"{delays[m]} samples (of {m}, for the modes decoded as it is)" for m in first.values()) + "."
            "\nWER: pocketsphinx on the asterisk English prompts with transcripts, with a trigram model of "
            "their text; LSD: log-spectral distance; BSD: Bark spectral distortion; STOI, ESTOI: short-time "
            "objective intelligibility and its extended form (pooled over 384 ms segments); GPE: gross pitch "
            "errors (>20 %) of the coded frames against RAPT on the clean input, of frames voiced in both; "
            "VDE: voicing-decision errors of all frames.\n")
    text = head + "\n" + report(rows, modes, levels, noises)
    with open(os.path.join(args.out, "tables.md"), "w") as f:
        f.write(text)
    print(text)
    print(f"({time.time() - started:.0f} s; tables in {os.path.join(args.out, 'tables.md')}, "
          f"rows in {os.path.join(args.out, 'rows.tsv')})", file=sys.stderr)


if __name__ == "__main__":
    main()
