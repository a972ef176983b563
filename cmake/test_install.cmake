# Run by ctest: install the build into a scratch prefix, then configure, build
# and run examples/ against that prefix alone.
foreach(var QKD_BUILD_DIR QKD_EXAMPLES_DIR QKD_SCRATCH_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT QKD_BUILD_TYPE)
  set(QKD_BUILD_TYPE Release)
endif()

set(prefix ${QKD_SCRATCH_DIR}/prefix)
set(build ${QKD_SCRATCH_DIR}/examples-build)
file(REMOVE_RECURSE ${QKD_SCRATCH_DIR})

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGV}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${QKD_BUILD_DIR} --prefix ${prefix} --config ${QKD_BUILD_TYPE})
foreach(f bin/qkd lib/qkd_plugin.so include/qkd/qkd_engine.h include/qkd/host_api.h include/qkd/kesta32.h
          share/man/man1/qkd.1)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} "")
file(GLOB_RECURSE pc_files ${prefix}/*/qkd.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
# A sanitized build installs sanitized libraries: their users link the runtime too.
set(example_flags)
if(QKD_SANITIZE)
  list(APPEND example_flags -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
       -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
endif()
run(${CMAKE_COMMAND} -S ${QKD_EXAMPLES_DIR} -B ${build} -DCMAKE_BUILD_TYPE=${QKD_BUILD_TYPE}
    -DCMAKE_PREFIX_PATH=${prefix} ${example_flags})
run(${CMAKE_COMMAND} --build ${build} --config ${QKD_BUILD_TYPE})
# Both builds of the example run against the installed plug-in.
run(${build}/speech_roundtrip)
if(NOT EXISTS ${build}/speech_roundtrip_pc)
  message(FATAL_ERROR "the pkg-config build of the example is missing")
endif()
run(${build}/speech_roundtrip_pc)
# The installed tool finds its installed plug-in.
run(${prefix}/bin/qkd providers)
# The GStreamer plug-in, where GST_PLUGIN_PATH finds it (an uninstrumented
# gst-inspect-1.0 cannot load a sanitized plug-in without help: only looked for then).
if(QKD_GST_PLUGIN)
  file(GLOB gst_plugin ${prefix}/lib*/gstreamer-1.0/libgstqkd.so ${prefix}/lib/*/gstreamer-1.0/libgstqkd.so)
  if(NOT gst_plugin)
    message(FATAL_ERROR "not installed: <libdir>/gstreamer-1.0/libgstqkd.so")
  endif()
  if(NOT QKD_SANITIZE)
    get_filename_component(gst_plugin_dir ${gst_plugin} DIRECTORY)
    set(ENV{GST_PLUGIN_PATH} ${gst_plugin_dir})
    set(ENV{GST_REGISTRY} ${QKD_SCRATCH_DIR}/gst-registry.bin)
    run(timeout 60 gst-inspect-1.0 qkddec)
  endif()
endif()
