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
