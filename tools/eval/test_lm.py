import math

import pytest

import lm

PROMPTS = [s.split() for s in ("please hold the line", "please try again later", "the line is busy",
                               "please enter your number", "your call is important", "please hold")]


def read_arpa(text):
    """n-gram -> (log10 prob, log10 back-off)"""
    out, order = {}, 0
    for line in text.splitlines():
        if line.startswith("\\") and line.endswith("-grams:"):
            order = int(line[1])
        elif order and line and not line.startswith("\\"):
            f = line.split("\t")
            out[tuple(f[1].split())] = (float(f[0]), float(f[2]) if len(f) > 2 else 0.0)
    return out


def probability(model, history, word):
    """P(word | history) by the back-off recursion a decoder applies."""
    gram = tuple(history) + (word,)
    if gram in model:
        return 10.0 ** model[gram][0]
    bow = 10.0 ** model[tuple(history)][1] if tuple(history) in model else 1.0
    return bow * probability(model, history[1:], word)


@pytest.mark.parametrize("order", [1, 2, 3])
def test_every_context_distribution_sums_to_one(order):
    model = read_arpa(lm.build_arpa(PROMPTS, order))
    vocab = sorted({w for s in PROMPTS for w in s} | {lm.END})
    contexts = {g[:k] for g in model for k in range(len(g))} | {(lm.BEGIN, "please"), ("is", "busy")}
    for h in sorted(contexts):
        h = h[-(order - 1):] if order > 1 else ()
        assert sum(probability(model, h, w) for w in vocab) == pytest.approx(1.0, abs=1e-5), h
    # A seen continuation is more likely than an unseen one that the lower order likes just as well.
    if order >= 2:
        assert probability(model, ("please",), "hold") > probability(model, ("please",), "line")


def test_arpa_header_counts_match_and_output_is_deterministic():
    text = lm.build_arpa(PROMPTS, 3)
    assert text == lm.build_arpa(list(PROMPTS), 3)
    model = read_arpa(text)
    for n in (1, 2, 3):
        declared = int(next(x for x in text.splitlines() if x.startswith(f"ngram {n}=")).split("=")[1])
        assert declared == sum(1 for g in model if len(g) == n)
    assert model[(lm.BEGIN,)][0] == -99.0
    assert not math.isinf(model[("please", "hold")][1])
    with pytest.raises(ValueError):
        lm.build_arpa([[]], 2)


def test_dictionary_keeps_alternatives_and_names_missing_words(tmp_path):
    path = tmp_path / "d.dict"
    path.write_text("hold HH OW L D\nline L AY N\nread R IY D\nread(2) R EH D\nreader R IY D ER\n")
    text, missing = lm.restrict_dictionary(["read", "line", "zzyzx"], str(path))
    assert text == "line L AY N\nread R IY D\nread(2) R EH D\n"
    assert missing == ["zzyzx"]
