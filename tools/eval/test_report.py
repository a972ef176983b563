import evaluate as e

BY_NAME = {m.name: m for m in e.MEASURES}


def row(file, mode, **fields):
    return dict(file=file, source=file.split("/")[1], level=-16, noise="clean", mode=mode, **fields)


def test_worst_file_follows_each_measures_direction_and_support():
    rows = [row("audio/s/a/1.raw", "m", lsd_sum=30.0, lsd_frames=10, estoi_sum=8.0, segments=10,
                gross=1, both_voiced=50),
            row("audio/s/a/2.raw", "m", lsd_sum=20.0, lsd_frames=10, estoi_sum=6.0, segments=10,
                gross=5, both_voiced=10),
            # A file's conditions pool before it is ranked.
            row("audio/s/b/3.raw", "m", lsd_sum=10.0, lsd_frames=10, estoi_sum=9.0, segments=10),
            row("audio/s/b/3.raw", "m", lsd_sum=50.0, lsd_frames=10, estoi_sum=9.0, segments=10)]
    assert e.worst_files(rows, BY_NAME["LSD dB"]) == (3.0, "audio/s/b/3.raw")
    assert e.worst_files(rows, BY_NAME["ESTOI"]) == (0.6, "audio/s/a/2.raw")
    # 5 gross errors in 10 frames voiced in both is too little support to rank.
    assert e.worst_files(rows, BY_NAME["GPE %"]) == (2.0, "audio/s/a/1.raw")
    assert e.worst_files(rows, BY_NAME["WER %"]) is None
    assert e.short_name("audio/s/b/3.raw", "s") == "b/3"


def test_percentile_file_counts_from_the_worst_end():
    # 40 files: ESTOI 0.00 .. 0.39 and LSD 39 .. 0 dB, so file k is the k-th worst on both.
    rows = [row(f"audio/s/a/{k:02}.raw", "m", estoi_sum=0.1 * k, segments=10, lsd_sum=10.0 * (39 - k),
                lsd_frames=10) for k in range(40)]
    # The 5th percentile of 40 files is the second worst (nearest rank).
    assert e.worst_files(rows, BY_NAME["ESTOI"], 5.0) == (0.01, "audio/s/a/01.raw")
    assert e.worst_files(rows, BY_NAME["LSD dB"], 5.0) == (38.0, "audio/s/a/01.raw")
    assert e.worst_files(rows, BY_NAME["ESTOI"], 50.0)[1] == "audio/s/a/19.raw"
    assert e.worst_files(rows, BY_NAME["ESTOI"], 0.0) == e.worst_files(rows, BY_NAME["ESTOI"])
    text = e.comparison([dict(r, mode=mode) for r in rows for mode in ("reference", "m")], ["reference", "m"],
                        [-16], ["clean"])
    assert "### m minus reference, 5th-percentile file by source" in text


def test_paired_interval_brackets_the_change_and_is_zero_for_equal_modes():
    rows = []
    for k in range(40):
        f = f"audio/s/a/{k}.raw"
        rows.append(row(f, "reference", estoi_sum=7.0 + 0.05 * (k % 5), segments=10))
        rows.append(row(f, "same", estoi_sum=7.0 + 0.05 * (k % 5), segments=10))
        rows.append(row(f, "better", estoi_sum=7.3 + 0.1 * (k % 3), segments=10))
    assert e.paired_interval(rows, "same", BY_NAME["ESTOI"]) == (0.0, 0.0)
    lo, hi = e.paired_interval(rows, "better", BY_NAME["ESTOI"])
    change = e.value(e.total(r for r in rows if r["mode"] == "better"), BY_NAME["ESTOI"]) - 0.71
    assert 0.0 < lo < change < hi
    assert e.paired_interval(rows, "better", BY_NAME["WER %"]) is None


def test_another_decoding_is_compared_with_the_reference_decoding_of_its_frames():
    assert e.split_mode("perceptual:--effort=1/enhanced") == ("perceptual:--effort=1", "enhanced")
    assert e.split_mode("perceptual") == ("perceptual", "reference")
    rows = []
    for mode, lsd in (("reference", 50.0), ("perceptual", 40.0), ("perceptual/enhanced", 30.0)):
        rows.append(row("audio/s/a/1.raw", mode, lsd_sum=lsd, lsd_frames=10, bsd_num=1.0, bsd_den=10.0,
                        estoi_sum=7.0, segments=10))
    text = e.comparison(rows, ["reference", "perceptual", "perceptual/enhanced"], [-16], ["clean"])
    assert "### perceptual/enhanced minus perceptual, mean by source" in text
    # LSD 3.0 against the perceptual mode's 4.0, not against the reference's 5.0.
    section = text[text.index("### perceptual/enhanced minus perceptual, mean"):]
    assert "| **all** | – | -1.00" in section
