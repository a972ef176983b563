import os

import numpy as np
import pytest
from scipy import signal
from scipy.io import wavfile

import measures as m

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def speech():
    """Five seconds of recorded speech at 8000 Hz (samples/ru_0040.wav)."""
    rate, x = wavfile.read(os.path.join(REPO, "samples", "ru_0040.wav"))
    assert rate % m.RATE == 0
    return signal.resample_poly(x.astype(np.float64), 1, rate // m.RATE)


def white(n, seed):
    return np.random.default_rng(seed).standard_normal(n)


def with_noise(x, snr_db, seed=1):
    noise = white(len(x), seed)
    return x + noise * np.sqrt((x * x).mean() / (noise * noise).mean() / 10.0 ** (snr_db / 10.0))


def pulse_speech(f0, n=16000):
    """A buzz at f0(t) through a two-resonance filter, like a sustained vowel."""
    phase = np.cumsum(f0 / m.RATE)
    x = np.zeros(n)
    x[np.nonzero(np.diff(np.floor(phase)))[0]] = 1.0
    for hz, bw in ((700, 100), (1200, 120)):
        r = np.exp(-np.pi * bw / m.RATE)
        x = signal.lfilter([1.0], [1.0, -2 * r * np.cos(2 * np.pi * hz / m.RATE), r * r], x)
    return x / np.abs(x).max() * 10000


@pytest.mark.parametrize("distance", [m.log_spectral_distance, m.bark_spectral_distortion])
def test_distance_is_zero_on_identity_and_grows_with_noise(speech, distance):
    assert distance(speech, speech) == 0.0
    by_snr = [distance(speech, with_noise(speech, snr)) for snr in (40, 30, 20, 10, 0)]
    assert all(a < b for a, b in zip(by_snr, by_snr[1:])), by_snr
    assert by_snr[0] > 0.0


@pytest.mark.parametrize("distance", [m.log_spectral_distance, m.bark_spectral_distortion])
def test_distance_uses_the_delay(speech, distance):
    late = np.concatenate((np.zeros(278), speech))
    assert distance(speech, late, 278) == pytest.approx(0.0, abs=1e-9)
    assert distance(speech, late, 0) > distance(speech, with_noise(speech, 20))


def test_bark_distortion_ignores_level_and_gain_and_counts_silence_fully(speech):
    noisy = with_noise(speech, 15)
    quiet = m.bark_spectral_distortion(speech / 30, noisy / 30)
    assert quiet == pytest.approx(m.bark_spectral_distortion(speech, noisy), rel=1e-9)
    assert m.bark_spectral_distortion(speech, noisy * 3) == pytest.approx(quiet, rel=1e-9)
    assert m.bark_spectral_distortion(speech, speech * 2) == pytest.approx(0.0, abs=1e-12)
    assert m.bark_spectral_distortion(speech, np.zeros_like(speech)) == pytest.approx(1.0)
    # A spectral tilt is heard; the measure sees it.
    tilted = signal.lfilter([1.0, -0.7], [1.0], speech)
    assert m.bark_spectral_distortion(speech, tilted) > m.bark_spectral_distortion(speech, with_noise(speech, 30))


@pytest.mark.parametrize("delay", [0, 1, 278, 301, 650])
def test_align_delay_finds_the_lag_under_noise(speech, delay):
    deg = np.concatenate((np.zeros(delay), with_noise(speech, 20, seed=delay)))
    assert abs(m.align_delay(speech, deg) - delay) <= 2


def test_align_delay_on_a_coder_like_output(speech):
    # Random phase, same envelope: what a parametric coder gives back.
    spectrum = np.fft.rfft(speech)
    rng = np.random.default_rng(3)
    scrambled = np.fft.irfft(np.abs(spectrum) * np.exp(2j * np.pi * rng.random(len(spectrum))), len(speech))
    f, t, z = signal.stft(speech, nperseg=128)
    _, _, zs = signal.stft(scrambled, nperseg=128)
    # Put the speech's short-time magnitudes back on the scrambled phases.
    _, rebuilt = signal.istft(np.abs(z) * np.exp(1j * np.angle(zs)), nperseg=128)
    deg = np.concatenate((np.zeros(290), rebuilt))
    assert abs(m.align_delay(speech, deg) - 290) <= 3


def test_pitch_track_follows_a_step_at_frame_centres():
    n = 16000
    x = pulse_speech(np.where(np.arange(n) < 8000, 120.0, 200.0), n)
    track = m.pitch_track(x)
    assert len(track) == n // m.FRAME + 2
    assert np.isnan(track[0])
    # Frame 44 is centred on 7830, frame 45 on 8010: either side of the step.
    assert track[5:45] == pytest.approx(120.0, rel=0.03)
    assert track[45:85] == pytest.approx(200.0, rel=0.03)
    silent = m.pitch_track(np.concatenate((np.zeros(8000), x[:8000])))
    assert (silent[3:40] == 0).all()


def test_pitch_errors_counts_gross_and_voicing_errors():
    ref = np.array([np.nan, 0, 0, 100, 100, 100, 100, 200, 200, 0])
    frames = np.array([[50, 0.0],  # no reference: left out
                       [80, 0.0], [80, 0.5],  # unvoiced: right, then a voicing error
                       [101, 1.0], [119, 1.0], [121, 1.0], [50, 1.0],  # within 20 %, twice off
                       [100, 1.0], [200, 0.0],  # half pitch is gross; a voicing error
                       [0, 0.0]])
    e = m.pitch_errors(ref, frames)
    assert (e.frames, e.voicing_errors, e.both_voiced, e.gross) == (9, 2, 5, 3)
    assert e.gross_error_rate == pytest.approx(3 / 5)
    assert e.voicing_error_rate == pytest.approx(2 / 9)
    # Rows beyond the reference (the coder's flush frames) are left out.
    assert m.pitch_errors(ref[:4], frames).frames == 3
    total = m.PitchErrors()
    total.add(e)
    total.add(e)
    assert (total.frames, total.gross) == (18, 6)


def test_parse_frames_csv_reads_pitch_and_voicing():
    text = ("frame,i_pv,i_pitch,pitch_hz,voicing,energy_db\n"
            "0,0,0,64.000,0.0000,29.9\n"
            "1,1,199,200.314,0.0667,26.5\n"
            "2,0,0,,0.0000,-14.2\n")  # qkd info leaves an unvoiced frame's pitch empty
    assert m.parse_frames_csv(text).tolist() == [[64.0, 0.0], [200.314, 0.0667], [0.0, 0.0]]
    assert m.parse_frames_csv("").shape == (0, 2)


INTELLIGIBILITY = [m.stoi, m.estoi]


def low_passed(x, hz):
    b, a = signal.butter(6, hz / (m.RATE / 2))
    return signal.lfilter(b, a, x)


@pytest.mark.parametrize("measure", INTELLIGIBILITY)
def test_intelligibility_falls_in_known_orders(speech, measure):
    assert measure(speech, speech) == pytest.approx(1.0, abs=1e-9)
    ladders = {
        "noise": [with_noise(speech, snr) for snr in (20, 10, 5, 0, -5)],
        "band limit": [low_passed(speech, hz) for hz in (3000, 2000, 1000, 500, 250)],
    }
    for name, worse in ladders.items():
        scores = [measure(speech, y) for y in worse]
        assert all(1.0 > a > b for a, b in zip(scores, scores[1:])), (name, scores)
    # Misalignment: deg is 278 samples late, read with growing delay errors either way.
    late = np.concatenate((np.zeros(278), speech))
    for sign in (1, -1):
        scores = [measure(speech, late, 278 + sign * e) for e in (0, 16, 64, 128, 256)]
        assert all(a > b for a, b in zip(scores, scores[1:])), (sign, scores)


@pytest.mark.parametrize("measure", INTELLIGIBILITY)
def test_intelligibility_ignores_levels_and_stays_in_range(speech, measure):
    noisy = with_noise(speech, 5)
    base = measure(speech, noisy)
    assert measure(speech, noisy * 7) == pytest.approx(base, rel=1e-9)
    assert measure(speech / 9, noisy / 9) == pytest.approx(base, rel=1e-9)
    unrelated = white(len(speech), 5) * 1000
    assert -1.0 <= measure(speech, unrelated) < 0.5
    assert -1.0 <= measure(speech, np.zeros_like(speech)) < 0.5


def test_estoi_of_unrelated_noise_is_near_zero_and_short_input_is_refused(speech):
    assert abs(m.estoi(speech, white(len(speech), 5))) < 0.05
    # 30 frames of 128 samples at 10 kHz: anything below ~0.4 s cannot be scored.
    with pytest.raises(ValueError, match="384 ms"):
        m.stoi(speech[:2800], speech[:2800])
    short, extended = m.intelligibility_segments(speech[:2800], speech[:2800])
    assert len(short) == len(extended) == 0
    # Silence around the speech is dropped, not scored.
    noisy = with_noise(speech, 5, seed=2)
    pad = np.zeros(8000)
    assert m.estoi(np.concatenate((pad, speech, pad)), np.concatenate((pad, noisy, pad))) == pytest.approx(
        m.estoi(speech, noisy), abs=0.01)
