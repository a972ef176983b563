"""Test material for the evaluation: the corpus's held-out natural speech,
levels, deterministic car-like and babble-like noise, transcripts and the
recognizer's word errors."""

from __future__ import annotations

import dataclasses
import gzip
import os
import re
import subprocess
import zlib

import numpy as np
from scipy import signal

import lm

RATE = 8000
SYNTHETIC = {"festvox-kallpc16k", "festvox-kdlpc16k", "festvox-us-slt-hts", "flite", "espeak-ng"}
TRANSCRIPT = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz"
ENGLISH_PACKAGE = "asterisk-core-sounds-en-wav"
SPHINX_MODEL = "/usr/share/pocketsphinx/model/en-us"


@dataclasses.dataclass(frozen=True)
class Item:
    path: str  # repo-relative or absolute path of the raw file
    name: str  # audio/<source>/<speaker>/<n>.raw, as in the manifest
    source: str
    package: str
    origin: str
    split: str


def read_manifest(corpus: str) -> list[Item]:
    items = []
    with open(os.path.join(corpus, "manifest.tsv"), encoding="utf-8") as f:
        head = f.readline().rstrip("\n").split("\t")
        col = {k: i for i, k in enumerate(head)}
        for line in f:
            r = line.rstrip("\n").split("\t")
            name = r[col["file"]]
            items.append(Item(os.path.join(corpus, name), name, name.split("/")[1], r[col["package"]],
                              r[col["origin"]], r[col["split"]]))
    return items


def natural(items, split):
    return [it for it in items if it.split == split and it.package not in SYNTHETIC]


def read_pcm(path: str) -> np.ndarray:
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def write_pcm(path: str, x: np.ndarray) -> int:
    """Rounds and writes 16-bit PCM; returns the number of clipped samples."""
    y = np.round(x)
    clipped = int(((y > 32767) | (y < -32768)).sum())
    np.clip(y, -32768, 32767).astype("<i2").tofile(path)
    return clipped


# ---------------------------------------------------------------- level and noise


def active_power(x: np.ndarray) -> float:
    """Mean power of the 20 ms frames within 40 dB of the loudest one."""
    n = len(x) // 160
    if n == 0:
        return float((x * x).mean()) if len(x) else 0.0
    e = (x[:n * 160].reshape(n, 160) ** 2).mean(axis=1)
    return float(e[e > e.max() * 1e-4].mean())


def at_peak_level(x: np.ndarray, dbfs: float) -> np.ndarray:
    peak = np.abs(x).max()
    return x * (32767.0 * 10.0 ** (dbfs / 20.0) / peak) if peak > 0 else x


def seed_of(*parts) -> int:
    return zlib.crc32("\t".join(map(str, parts)).encode())


def car_noise(n: int, seed: int) -> np.ndarray:
    """Engine and road rumble: brown-ish noise below about 300 Hz, a wandering
    engine hum with a few harmonics, and a little broadband wind."""
    rng = np.random.default_rng(seed)
    rumble = signal.lfilter([1.0], [1.0, -0.995], rng.standard_normal(n))
    b, a = signal.butter(2, 300.0 / (RATE / 2))
    rumble = signal.lfilter(b, a, rumble)
    b, a = signal.butter(1, 20.0 / (RATE / 2), "high")
    rumble = signal.lfilter(b, a, rumble)
    t = np.arange(n) / RATE
    f0 = 32.0 + 3.0 * np.sin(2 * np.pi * 0.21 * t + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    hum = sum(np.sin(k * phase + rng.uniform(0, 2 * np.pi)) / k for k in (1, 2, 3, 4))
    b, a = signal.butter(1, 1000.0 / (RATE / 2))
    wind = signal.lfilter(b, a, rng.standard_normal(n))

    def unit(v):
        return v / np.sqrt((v * v).mean() + 1e-30)

    return unit(rumble) + 0.5 * unit(hum) + 0.2 * unit(wind)


def babble_noise(n: int, seed: int, talkers: list[str], count: int = 6) -> np.ndarray:
    """count talkers of the corpus's training speech at equal level, each a
    run of whole files from a seeded choice, summed."""
    rng = np.random.default_rng(seed)
    out = np.zeros(n)
    for _ in range(count):
        parts, have = [], 0
        while have < n + RATE:
            x = read_pcm(talkers[int(rng.integers(len(talkers)))])
            p = active_power(x)
            if p <= 0:
                continue
            parts.append(x / np.sqrt(p))
            have += len(x)
        v = np.concatenate(parts)
        start = int(rng.integers(0, len(v) - n))
        out += v[start:start + n]
    return out


NOISES = ("clean", "car", "babble")
LEVELS = (-3, -16, -30)
SNR_DB = 15.0


def condition_input(clean: np.ndarray, name: str, level: float, noise: str, talkers: list[str]) -> np.ndarray:
    """The codec's input: clean speech at a peak level, plus noise at 15 dB
    below the speech's active power."""
    x = at_peak_level(clean, level)
    if noise == "clean":
        return x
    return add_noise(x, noise_for(name, noise, len(x), talkers), SNR_DB)


def noise_for(name: str, noise: str, n: int, talkers: list[str]) -> np.ndarray:
    """n samples of car or babble noise, seeded by the file's name and the noise."""
    seed = seed_of(name, noise)
    return car_noise(n, seed) if noise == "car" else babble_noise(n, seed, talkers)


def add_noise(x: np.ndarray, v: np.ndarray, snr_db: float) -> np.ndarray:
    """x plus the noise v scaled to snr_db below x's active power."""
    return x + v * np.sqrt(active_power(x) / ((v * v).mean() + 1e-30) / 10.0 ** (snr_db / 10.0))


# ---------------------------------------------------------------- transcripts

_ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen " \
    "sixteen seventeen eighteen nineteen".split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()


def number_words(k: int) -> list[str]:
    if k < 20:
        return [_ONES[k]]
    if k < 100:
        return [_TENS[k // 10]] + ([_ONES[k % 10]] if k % 10 else [])
    if k == 100:
        return ["one", "hundred"]
    raise ValueError(k)


def normalize(text: str) -> list[str] | None:
    """Words as the recognizer spells them; None when the text has numbers
    whose reading is ambiguous (above 100, decimals, digits in words)."""
    text = re.sub(r"\[[^\]]*\]", " ", text).lower()
    text = re.sub(r"[-/]", " ", text)
    words = []
    for tok in re.findall(r"[a-z0-9.']+", text):
        tok = tok.strip(".'")
        if not tok:
            continue
        if re.fullmatch(r"[0-9]+", tok):
            if int(tok) > 100:
                return None
            words += number_words(int(tok))
        elif re.search(r"[0-9.]", tok):
            return None
        else:
            words.append(tok)
    return words


def transcripts(path: str = TRANSCRIPT) -> dict[str, str]:
    """Prompt name (path below the voice folder, no extension) to its text;
    bracketed non-speech entries are left out."""
    out = {}
    with gzip.open(path, "rt", encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(";") or ":" not in line:
                continue
            key, text = line.split(":", 1)
            text = text.strip()
            if not re.sub(r"\[[^\]]*\]", "", text).strip():
                continue
            out[key.strip()] = text
    return out


def prompt_key(origin: str) -> str | None:
    """The transcript key of an English prompt's origin path."""
    m = re.search(r"/sounds/[^/]+/(.+)\.wav$", origin)
    return m.group(1) if m else None


def prompt_words(items) -> tuple[dict[str, list[str]], int, int]:
    """File name to the words of the English prompts among items; also the
    number without a transcript and with numbers read ambiguously."""
    texts = transcripts()
    words, no_text, ambiguous = {}, 0, 0
    for it in items:
        if it.package != ENGLISH_PACKAGE:
            continue
        text = texts.get(prompt_key(it.origin) or "")
        if text is None:
            no_text += 1
            continue
        w = normalize(text)
        if not w:
            ambiguous += 1
            continue
        words[it.name] = w
    return words, no_text, ambiguous


# ---------------------------------------------------------------- recognizer


@dataclasses.dataclass(frozen=True)
class Language:
    lm: str  # ARPA file
    dictionary: str


def write_prompt_language(prompts: dict[str, list[str]], folder: str, order: int = 3) -> tuple[Language, list[str]]:
    """Writes a language model of the prompts' text and the en-us dictionary
    cut down to its words into folder; returns them and the words the
    dictionary lacks (left out of the model, so they always count as errors)."""
    vocab = sorted({w for ws in prompts.values() for w in ws})
    entries, missing = lm.restrict_dictionary(vocab, f"{SPHINX_MODEL}/cmudict-en-us.dict")
    gone = set(missing)
    sentences = [[w for w in prompts[k] if w not in gone] for k in sorted(prompts)]
    os.makedirs(folder, exist_ok=True)
    language = Language(os.path.join(folder, "prompts.arpa"), os.path.join(folder, "prompts.dict"))
    with open(language.lm, "w") as f:
        f.write(lm.build_arpa(sentences, order))
    with open(language.dictionary, "w") as f:
        f.write(entries)
    return language, missing


def recognize(raw_paths: list[str], work: str, language: Language) -> list[list[str]]:
    """Words the recognizer hears in each 8000 Hz raw file, upsampled to the
    model's 16000 Hz with sox's high-quality resampler. One process for the
    list, whole-utterance decoding: deterministic."""
    names = []
    for i, p in enumerate(raw_paths):
        name = f"u{i:04d}"
        subprocess.run(["sox", "-R", "-D", "-V1", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                        p, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1",
                        os.path.join(work, name + ".raw"), "rate", "-v"], check=True)
        names.append(name)
    ctl = os.path.join(work, "ctl")
    hyp = os.path.join(work, "hyp")
    with open(ctl, "w") as f:
        f.write("".join(n + "\n" for n in names))
    subprocess.run(["pocketsphinx_batch", "-adcin", "yes", "-cepdir", work, "-cepext", ".raw", "-ctl", ctl,
                    "-hyp", hyp, "-logfn", os.devnull, "-hmm", f"{SPHINX_MODEL}/en-us",
                    "-lm", language.lm, "-dict", language.dictionary],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    heard = {}
    with open(hyp) as f:
        for line in f:
            m = re.match(r"^(.*)\((u\d{4})\s+-?\d+\)\s*$", line)
            if m:
                heard[m.group(2)] = m.group(1).split()
    missing = [n for n in names if n not in heard]
    if missing:
        raise RuntimeError(f"recognizer gave no result for {len(missing)} of {len(names)} files")
    return [[w for w in heard[n] if not w.startswith("<") and not w.startswith("[")] for n in names]


def word_errors(ref: list[str], hyp: list[str]) -> int:
    """Substitutions, deletions and insertions: word-level edit distance."""
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]
