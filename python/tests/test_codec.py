"""The qkd module against the qkd program and the golden vectors, and its errors."""
import json
import os

import numpy as np
import pytest

import qkd


def read_raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.int16)


@pytest.fixture
def coded(tmp_path, speech, tool):
    raw = tmp_path / "speech.raw"
    speech.astype("<i2").tofile(raw)
    out = tmp_path / "speech.qkd"
    tool("encode", str(raw), str(out))
    return out.read_bytes()


def test_encode_is_the_tools_encoding(speech, coded):
    data = qkd.encode(speech)
    assert len(data) == 9 * (-(-len(speech) // 180) + qkd.FLUSH_FRAMES)
    assert data == coded


def test_perceptual_mode_is_the_tools_perceptual_mode(tmp_path, speech, tool, coded):
    raw = tmp_path / "speech.raw"
    speech.astype("<i2").tofile(raw)
    out = tmp_path / "perceptual.qkd"
    tool("encode", "--mode", "perceptual", str(raw), str(out))
    data = qkd.encode(speech, mode=qkd.MODE_PERCEPTUAL)
    assert data == out.read_bytes()
    assert len(data) == len(coded) and data != coded


@pytest.mark.parametrize("enhanced", [False, True])
@pytest.mark.parametrize("warp, lost", [(1.0, []), (0.5, []), (2.5, []), (1.0, [10, 11, 40]), (3.0, [5])])
def test_decode_is_the_tools_decoding(tmp_path, coded, tool, warp, lost, enhanced):
    src = tmp_path / "in.qkd"
    src.write_bytes(coded)
    out = tmp_path / "out.raw"
    args = ["decode", str(src), str(out), "--warp", str(warp)] + (["--enhance"] if enhanced else [])
    for f in lost:
        args += ["--gap", f"{f}:1"]
    tool(*args)
    expected = read_raw(out)
    got = qkd.decode(coded, warp=warp, lost=lost, enhanced=enhanced)
    assert got.dtype == np.int16
    assert len(got) == len(expected)
    assert np.array_equal(got, expected)


def test_enhanced_decoder_streams_as_one_call_and_is_not_the_reference(coded):
    dec = qkd.Decoder(enhanced=True)
    assert dec.enhanced and not qkd.Decoder().enhanced
    pieces = [dec.decode(coded[i:i + 40]) for i in range(0, len(coded), 40)]
    whole = qkd.decode(coded, enhanced=True)
    assert np.array_equal(np.concatenate(pieces), whole)
    assert len(whole) == len(qkd.decode(coded)) and not np.array_equal(whole, qkd.decode(coded))


def test_golden_frames_decode_to_the_golden_samples(source_dir):
    golden = os.path.join(source_dir, "tests", "data", "golden")
    with open(os.path.join(golden, "glide.qkd"), "rb") as f:
        data = f.read()
    assert np.array_equal(qkd.decode(data), read_raw(os.path.join(golden, "glide.raw")))


def test_frames_are_what_qkd_info_shows(tmp_path, coded, tool):
    src = tmp_path / "in.qkd"
    src.write_bytes(coded)
    rows = json.loads(tool("info", str(src), "--frames", "--json"))["frames"]
    p = qkd.frames(coded)
    assert len(rows) == len(p["pitch_hz"]) == len(coded) // 9
    names = p["index_names"]
    for f, row in enumerate(rows):
        assert [row["indices"][n] for n in names] == p["indices"][f].tolist()
        # qkd info shows no pitch for an unvoiced frame, whose pitch value is unused.
        if row["pitch_hz"] is None:
            assert p["voicing"][f] == 0
        else:
            assert p["pitch_hz"][f] == pytest.approx(row["pitch_hz"], abs=6e-4)
        assert p["voicing"][f] == pytest.approx(row["voicing"], abs=6e-5)
        assert p["energy_db"][f] == pytest.approx(row["energy_db"], abs=6e-4)
        assert p["lsf_hz"][f] == pytest.approx(row["lsf_hz"], abs=6e-3)
    assert np.allclose(p["time_s"][:3], [0, 0.0225, 0.045])
    assert (p["voicing"] > 0).any() and (np.diff(p["lsf_hz"], axis=1) > 0).all()


def test_streaming_in_odd_pieces_equals_one_call(speech):
    enc = qkd.Encoder()
    pieces = [enc.encode(speech[i:i + 97]) for i in range(0, len(speech), 97)]
    data = b"".join(pieces) + enc.flush()
    assert data == qkd.encode(speech)

    dec = qkd.Decoder(warp=1.5)
    out = []
    for i in range(0, len(data), 5):
        out.append(dec.decode(data[i:i + 5]))
    assert dec.pending == 0
    assert np.array_equal(np.concatenate(out), qkd.decode(data, warp=1.5))

    # Warp changes from the next frame on; concealment yields whole blocks.
    dec = qkd.Decoder()
    first = dec.decode(data[:90])
    dec.warp = 2.0
    assert dec.warp == 2.0
    assert len(first) == 10 * 180 and len(dec.decode(data[90:99])) == 360
    assert len(dec.conceal(3)) == 3 * 360


def test_bad_input_raises_with_the_librarys_text(speech):
    with pytest.raises(TypeError, match="int16"):
        qkd.encode(speech.astype(np.float32))
    with pytest.raises(ValueError, match="one-dimensional"):
        qkd.encode(np.zeros((2, 180), dtype=np.int16))
    with pytest.raises(TypeError, match="bytes"):
        qkd.decode("not bytes")
    with pytest.raises(ValueError, match="whole number"):
        qkd.decode(b"\0" * 10)
    with pytest.raises(ValueError, match="whole number"):
        qkd.frames(b"\0" * 8)
    with pytest.raises(ValueError, match="lost frames"):
        qkd.decode(b"\0" * 18, lost=[2])
    for warp in (0.1, 5.5, float("nan")):
        with pytest.raises(qkd.QkdError, match="warp factor outside 0.2 to 5.0") as e:
            qkd.decode(b"\0" * 9, warp=warp)
        assert e.value.status == -3
    dec = qkd.Decoder(warp=2.0)
    with pytest.raises(qkd.QkdError):
        dec.warp = 0.0
    assert dec.warp == 2.0
    with pytest.raises(qkd.QkdError, match="encoder mode") as e:
        qkd.encode(speech, mode=7)
    assert e.value.status == -4
    with pytest.raises(ValueError):
        qkd.Decoder().conceal(-1)
    assert qkd.strerror(-1) == "a required pointer is null"


@pytest.mark.parametrize("call, error, message", [
    # Refused at the first number past the end, not after gathering thirty million.
    (lambda: qkd.decode(b"\0" * 9 * 47, lost=range(30_000_000)), ValueError, r"0 \.\. 46, not 47"),
    (lambda: qkd.decode(b"\0" * 18, lost=[1.7]), TypeError, "whole number, not float 1.7"),
    (lambda: qkd.decode(b"\0" * 18, lost=np.array([1.0])), TypeError, "whole number, not float64"),
    (lambda: qkd.Decoder().conceal(2.5), TypeError, "whole number, not float 2.5"),
    (lambda: qkd.decode(b"", lost=[0]), ValueError, "the stream has no frames"),
])
def test_lost_frames_must_be_whole_numbers_in_the_stream(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_numpy_integers_count_as_frame_numbers(coded):
    assert np.array_equal(qkd.decode(coded, lost=np.array([3, 5], dtype=np.int32)), qkd.decode(coded, lost=[3, 5]))
    assert len(qkd.Decoder().conceal(np.int64(2))) == 2 * 180


# Uninterrupted, each would run for minutes: a perceptual encode of two hours,
# and comfort noise whose growing output meets the child's memory limit first.
_LONG_CALLS = {
    "perceptual encode": ("noise = np.random.default_rng(3).integers(-3000, 3000, 8000 * 7200).astype(np.int16); "
                          "enc = qkd.Encoder(qkd.MODE_PERCEPTUAL)", "enc.encode(noise)", "enc.encode(noise[:1800])"),
    "conceal at warp 5": ("dec = qkd.Decoder(warp=5)", "dec.conceal(100_000_000)", "dec.conceal(3)"),
}


@pytest.mark.parametrize("name", _LONG_CALLS)
def test_ctrl_c_interrupts_a_long_call_and_the_object_still_works(name):
    import signal
    import subprocess
    import sys
    import time

    make, call, again = _LONG_CALLS[name]
    script = "\n".join([
        "import resource, numpy as np, qkd",
        make,
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()",
        "resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))",
        "print('calling', flush=True)",
        "try:",
        f"    {call}",
        "    print('not interrupted')",
        "except KeyboardInterrupt:",
        f"    print('interrupted', len({again}))",
    ])
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline() == "calling\n"
        time.sleep(0.5)  # well inside the call
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)  # a guard against a hang, far beyond the wait asked for
    finally:
        p.kill()
    assert out.split()[0] == "interrupted" and int(out.split()[1]) > 0, out


def test_empty_input():
    assert qkd.encode(np.zeros(0, dtype=np.int16), flush=False) == b""
    assert len(qkd.encode(np.zeros(0, dtype=np.int16))) == 18
    assert len(qkd.decode(b"")) == 0
    assert len(qkd.frames(b"")["pitch_hz"]) == 0


def test_the_documented_example_runs(tmp_path, speech, source_dir, monkeypatch):
    with open(os.path.join(source_dir, "docs", "python.md"), encoding="utf-8") as f:
        page = f.read()
    code = page[page.index("```python\n") + len("```python\n"):]
    code = code[:code.index("```")]
    speech.astype("<i2").tofile(tmp_path / "speech.raw")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(code, "docs/python.md", "exec"), scope)
    assert len(scope["speech"]) > 1.45 * len(speech)
    assert scope["frames"] == scope["data"]
    assert len(scope["out"]) == 2 * 180 * (len(scope["frames"]) // 9 + 2)


def test_objects_on_threads_code_as_one_alone(coded):
    from concurrent.futures import ThreadPoolExecutor

    alone = qkd.decode(coded, warp=1.7)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: qkd.decode(coded, warp=1.7), range(8)))
    assert all(np.array_equal(r, alone) for r in results)
    # One decoder shared by threads: serialized, every frame decoded once.
    shared = qkd.Decoder(warp=1.7)
    with ThreadPoolExecutor(4) as pool:
        pieces = list(pool.map(lambda f: len(shared.decode(coded[9 * f:9 * f + 9])), range(len(coded) // 9)))
    assert sum(pieces) == len(alone)
