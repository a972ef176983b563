"""cmake --install puts the package where the interpreter imports from, for each kind of prefix."""
import os
import subprocess
import sys

import pytest


def _sys_path(python, env=None):
    out = subprocess.run([python, "-c", "import sys; print('\\n'.join(sys.path))"], capture_output=True,
                         text=True, check=True, env=env).stdout
    return out.split()


def _site_dir(source_dir, python, prefix, env=None):
    out = subprocess.run([python, os.path.join(source_dir, "python", "site_dir.py"), prefix],
                         capture_output=True, text=True, check=True, env=env).stdout.strip()
    assert not os.path.isabs(out), out
    return os.path.join(prefix, out)


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_system_prefixes_are_on_the_path(source_dir, prefix):
    assert _site_dir(source_dir, sys.executable, prefix) in _sys_path(sys.executable)


def test_user_prefix_is_the_user_site(source_dir, tmp_path):
    # The user's site folder is searched only once it exists.
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("PYTHONNOUSERSITE", None)
    site = _site_dir(source_dir, sys.executable, str(tmp_path / ".local"), env)
    os.makedirs(site)
    assert site in _sys_path(sys.executable, env)


def test_virtual_environment_is_its_own_site(source_dir, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    assert _site_dir(source_dir, python, str(venv)) in _sys_path(python)


def test_needs_a_prefix(source_dir):
    r = subprocess.run([sys.executable, os.path.join(source_dir, "python", "site_dir.py")], capture_output=True,
                       text=True)
    assert r.returncode != 0 and "usage" in r.stderr
