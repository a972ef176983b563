# The interpreter the module is built for, its headers and pybind11, each looked
# for quietly: the caller decides whether a missing one is an error.
# Debian's interpreter, whose numpy, matplotlib, scipy and pytest scripts/setup.sh
# installs, even when another python3 comes first on PATH.
set(_qkd_python "")
if(EXISTS /usr/bin/python3)
  set(_qkd_python /usr/bin/python3)
endif()
set(QKD_PYTHON "${_qkd_python}" CACHE FILEPATH "The Python interpreter the module is built for")
if(QKD_PYTHON)
  set(Python3_EXECUTABLE ${QKD_PYTHON})
endif()
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG QUIET)
