# What `cmake --install` puts under the prefix. Applications use libqkd; hosts
# load the plug-in through the host stand-in. The engine has no headers or
# libraries of its own here: it lives inside libqkd, the plug-in and the tool.
#   <libdir>/libqkd.so.1, libqkd.a  the C API, shared and static (the archive carries the
#                                engine: it links alone); its header include/qkd/qkd.h
#   bin/qkd                      the tool (finds its plug-in at ../lib)
#   lib/qkd_plugin.so            the codec plug-in
#   <libdir>/libkesta32.so       the host stand-in; its headers include/qkd/kesta32.h, host_api.h
#   <libdir>/cmake/qkd/          the CMake package: find_package(qkd) gives qkd::libqkd,
#                                qkd::libqkd_static, qkd::kesta32, qkd::plugin (the module)
#                                and qkd::qkd (the tool)
#   <libdir>/pkgconfig/libqkd.pc the same for pkg-config; qkd.pc for the host stand-in
#   share/man/man1/qkd.1         the manual
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QKD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qkd)
# The tool looks for the plug-in at <its directory>/../lib, whatever the libdir.
set(QKD_INSTALL_PLUGINDIR lib)

file(RELATIVE_PATH _qkd_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _qkd_plugin_to_lib /${QKD_INSTALL_PLUGINDIR} /${CMAKE_INSTALL_LIBDIR})
if(NOT WIN32)
  set_target_properties(kesta32 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  set_target_properties(qkd_plugin PROPERTIES INSTALL_RPATH "$ORIGIN/${_qkd_plugin_to_lib}")
  if(TARGET qkd)
    set_target_properties(qkd PROPERTIES INSTALL_RPATH "$ORIGIN/${_qkd_bin_to_lib}")
  endif()
endif()

target_include_directories(kesta32 PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qkd>)
set_target_properties(kesta32 PROPERTIES EXPORT_NAME kesta32)
set_target_properties(qkd_plugin PROPERTIES EXPORT_NAME plugin)

install(TARGETS kesta32 EXPORT qkdTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET libqkd)
  install(TARGETS libqkd libqkd_static EXPORT qkdTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES lib/include/qkd/qkd.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qkd)
endif()
if(WIN32)
  install(TARGETS qkd_plugin EXPORT qkdTargets LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS qkd_plugin EXPORT qkdTargets LIBRARY DESTINATION ${QKD_INSTALL_PLUGINDIR})
endif()
if(TARGET qkd)
  install(TARGETS qkd EXPORT qkdTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES tools/qkd/qkd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES host/kesta32.h host/host_api.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qkd)

install(EXPORT qkdTargets NAMESPACE qkd:: DESTINATION ${QKD_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/qkdConfig.cmake.in ${CMAKE_BINARY_DIR}/qkdConfig.cmake
  INSTALL_DESTINATION ${QKD_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qkdConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qkdConfig.cmake ${CMAKE_BINARY_DIR}/qkdConfigVersion.cmake
  DESTINATION ${QKD_INSTALL_CMAKEDIR})

# Relocatable: the prefix is found from where the file lies.
file(RELATIVE_PATH QKD_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QKD_PC_TO_PREFIX "${QKD_PC_TO_PREFIX}")
configure_file(cmake/qkd.pc.in ${CMAKE_BINARY_DIR}/qkd.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qkd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET libqkd)
  configure_file(cmake/libqkd.pc.in ${CMAKE_BINARY_DIR}/libqkd.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/libqkd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# Installs into a scratch prefix and builds examples/ against it, through both
# find_package and pkg-config, then runs the example.
if(QKD_BUILD_TESTS AND TARGET qkd AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME install_and_build_example
    COMMAND ${CMAKE_COMMAND}
      -DQKD_BUILD_DIR=${CMAKE_BINARY_DIR}
      -DQKD_EXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples
      -DQKD_SCRATCH_DIR=${CMAKE_BINARY_DIR}/install-test
      -DQKD_BUILD_TYPE=$<CONFIG>
      -DQKD_SANITIZE=${QKD_SANITIZE}
      -DQKD_API_DOC=${PROJECT_SOURCE_DIR}/docs/c-api.md
      -DQKD_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DQKD_GST_PLUGIN=$<TARGET_EXISTS:gstqkd>
      -P ${PROJECT_SOURCE_DIR}/cmake/test_install.cmake)
  set_tests_properties(install_and_build_example PROPERTIES TIMEOUT 600)
endif()
