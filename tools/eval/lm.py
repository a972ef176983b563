"""A small back-off n-gram language model in ARPA form, and a pronunciation
dictionary cut down to its words, so that the recognizer decodes the prompts
with knowledge of their text and its word errors follow the acoustics.

Absolute discounting with back-off: an n-gram seen c times gets
(c - D_n) / c(context), D_n = n1 / (n1 + 2 n2) from the order's counts of
n-grams seen once and twice; the discounted mass goes to the next lower order,
scaled by the context's back-off weight so that each distribution sums to one.
Unigrams are maximum likelihood (the vocabulary is closed). The output depends
only on the sentences: no randomness, n-grams in sorted order.
"""

from __future__ import annotations

import collections
import math

BEGIN, END = "<s>", "</s>"


def _counts(sentences, order):
    counts = [collections.Counter() for _ in range(order + 1)]
    for words in sentences:
        padded = [BEGIN] + list(words) + [END]
        for n in range(1, order + 1):
            for i in range(len(padded) - n + 1):
                gram = tuple(padded[i:i + n])
                if gram != (BEGIN,):
                    counts[n][gram] += 1
    return counts


def _discount(counts: collections.Counter) -> float:
    n1 = sum(1 for c in counts.values() if c == 1)
    n2 = sum(1 for c in counts.values() if c == 2)
    d = n1 / (n1 + 2.0 * n2) if n1 + n2 else 0.5
    return min(max(d, 0.1), 0.9)


def build_arpa(sentences, order: int = 3) -> str:
    """ARPA text of an order-n model of the sentences (lists of words)."""
    if order < 1:
        raise ValueError("order must be at least 1")
    sentences = [list(s) for s in sentences if s]
    if not sentences:
        raise ValueError("no sentences to build a language model from")
    counts = _counts(sentences, order)
    prob = {}  # n-gram -> probability (all orders)
    total = sum(counts[1].values())
    for (w,), c in counts[1].items():
        prob[(w,)] = c / total
    backoff = {}  # context -> weight
    for n in range(2, order + 1):
        d = _discount(counts[n])
        context_total, followers = collections.Counter(), collections.defaultdict(list)
        for gram, c in counts[n].items():
            context_total[gram[:-1]] += c
            followers[gram[:-1]].append(gram)
        for h, grams in followers.items():
            ch = context_total[h]
            for gram in grams:
                prob[gram] = (counts[n][gram] - d) / ch
            left = d * len(grams) / ch
            # The lower order's mass on the followers seen here is not backed off to.
            covered = sum(prob[gram[1:]] for gram in grams)
            backoff[h] = left / (1.0 - covered) if covered < 1.0 - 1e-12 else 0.0

    def log10(p):
        return f"{math.log10(p):.6f}" if p > 0 else "-99.000000"

    lines = ["\\data\\"]
    grams_by_order = [sorted(g for g in counts[n]) for n in range(order + 1)]
    grams_by_order[1] = sorted(grams_by_order[1] + [(BEGIN,)])
    for n in range(1, order + 1):
        lines.append(f"ngram {n}={len(grams_by_order[n])}")
    for n in range(1, order + 1):
        lines += ["", f"\\{n}-grams:"]
        for gram in grams_by_order[n]:
            # <s> is only ever a context.
            row = f"{log10(prob.get(gram, 0.0))}\t{' '.join(gram)}"
            if n < order and gram in backoff:
                row += f"\t{log10(backoff[gram])}"
            lines.append(row)
    lines += ["", "\\end\\", ""]
    return "\n".join(lines)


def restrict_dictionary(words, dictionary_path: str) -> tuple[str, list[str]]:
    """The dictionary's entries (alternative pronunciations included) for the
    words, and the words it lacks."""
    want = set(words)
    kept, found = [], set()
    with open(dictionary_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            head = line.split(maxsplit=1)[0] if line.strip() else ""
            base = head.split("(", 1)[0]
            if base in want:
                kept.append(line if line.endswith("\n") else line + "\n")
                found.add(base)
    return "".join(kept), sorted(want - found)
