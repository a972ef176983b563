import os
import subprocess

import numpy as np
import pytest


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run these tests through ctest")
    return value


@pytest.fixture(scope="session")
def source_dir():
    return _env_path("QKD_SOURCE_DIR")


@pytest.fixture(scope="session")
def tool():
    """Runs the qkd program; the reference the module is checked against."""
    path = _env_path("QKD_TOOL")
    env = dict(os.environ, QKD_PLUGIN=_env_path("QKD_PLUGIN"))

    def run(*args):
        r = subprocess.run([path, *args, "-q"] if args[0] in ("encode", "decode") else [path, *args],
                           capture_output=True, text=True, env=env, check=False)
        assert r.returncode == 0, r.stderr
        return r.stdout

    return run


@pytest.fixture(scope="session")
def speech():
    """Three seconds of a vowel-like signal with a moving pitch, syllables and some noise."""
    n = 3 * 8000 + 77  # not a whole number of frames
    t = np.arange(n) / 8000.0
    f0 = 140.0 - 30.0 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / 8000.0
    v = np.zeros(n)
    for k in range(1, 21):
        f = k * f0
        formant = np.exp(-((f - 700) / 300) ** 2) + 0.6 * np.exp(-((f - 1200) / 400) ** 2) + 0.05
        v += formant * np.sin(k * phase) / np.sqrt(k)
    env = 0.55 + 0.45 * np.sin(2 * np.pi * 3 * t)
    noise = np.random.default_rng(7).uniform(-200, 200, n)
    return np.clip(np.round(env * 5000 * v + noise), -32768, 32767).astype(np.int16)
