"""The extension comes from the project's own CMake build (the target qkd_python_ext),
so that pip's module is the very one `cmake --build` makes."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent.parent


def project_version():
    found = re.search(r"project\(qkd VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    if not found:
        sys.exit(f"no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQKD_BUILD_PYTHON=ON", "-DQKD_BUILD_TESTS=OFF", "-DQKD_BUILD_BENCH=OFF",
                        f"-DQKD_PYTHON={sys.executable}"], check=True)
        # As many jobs as nproc says, which obeys OMP_NUM_THREADS, as the project's scripts do.
        jobs = (os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.environ.get("OMP_NUM_THREADS")
                or str(len(os.sched_getaffinity(0))))
        subprocess.run(["cmake", "--build", str(build), "--target", "qkd_python_ext", "-j", jobs], check=True)
        built = sorted((build / "python" / "qkd").glob("_qkd.*"))
        if len(built) != 1:
            sys.exit(f"expected one extension in {build / 'python' / 'qkd'}, found {built}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=project_version(), packages=["qkd"], ext_modules=[Extension("qkd._qkd", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
