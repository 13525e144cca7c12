# What `cmake --install` puts into a prefix: both libraries with versioned
# SONAMEs, the public headers (the C header, the COM header and the
# platform's COM headers that it includes), the tools, pkg-config files, a
# CMake package, and the registration step.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(morvik_platform Veldoran11_library PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  # Installed, a library finds the platform library beside it; nothing of
  # the build tree stays in it.
  INSTALL_RPATH "$ORIGIN")
set_target_properties(morvik-reg morvik-store PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS morvik_platform Veldoran11_library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(TARGETS morvik-reg morvik-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The XML security library built with Xalan-C goes beside ours, where
# $ORIGIN finds it before the system's copy without Xalan.
file(GLOB veldoran_xmlsec_files ${veldoran_xmlsec_prefix}/lib/libxml-security-c.so.*)
install(FILES ${veldoran_xmlsec_files} DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(veldoran_include ${CMAKE_INSTALL_INCLUDEDIR}/veldoran)
install(FILES include/Veldoran11.h include/VeldoranCOM.h DESTINATION ${veldoran_include})
install(FILES platform/com/activation.h platform/com/interfaces.h platform/com/types.h platform/com/variant.h
  platform/com/bstr.h DESTINATION ${veldoran_include}/platform/com)

# pkg-config: veldoran11 for C callers, morvik-platform for COM clients.
foreach(pc veldoran11 morvik-platform)
  configure_file(cmake/install/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# CMake package: find_package(Veldoran) gives Veldoran::Veldoran11 and Veldoran::morvik_platform.
configure_package_config_file(cmake/install/VeldoranConfig.cmake.in ${CMAKE_BINARY_DIR}/VeldoranConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veldoran
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VeldoranConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VeldoranConfig.cmake ${CMAKE_BINARY_DIR}/VeldoranConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Veldoran)

# The registration step: a command that registers the installed library for
# the user who runs it (each user has a registry of their own). With
# VELDORAN_REGISTER_ON_INSTALL the install runs it for the installing user;
# a staged install (DESTDIR) never does.
configure_file(cmake/install/veldoran-register.in ${CMAKE_BINARY_DIR}/veldoran-register @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/veldoran-register DESTINATION ${CMAKE_INSTALL_BINDIR})
option(VELDORAN_REGISTER_ON_INSTALL "Register the installed library for the installing user" OFF)
if(VELDORAN_REGISTER_ON_INSTALL)
  install(CODE "if(NOT \"\$ENV{DESTDIR}\")
    execute_process(COMMAND \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/veldoran-register\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"registration failed\")
    endif()
  endif()")
endif()
