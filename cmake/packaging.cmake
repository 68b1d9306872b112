# Installing brovatil for others to build on: the headers under one include directory, the CMake
# package that find_package(brovatil CONFIG) reads, and the Debian package that cpack makes from the
# whole install tree.
include(CMakePackageConfigHelpers)

# Headers: every header of host/ and runtime/, as include/brovatil/host/... and .../runtime/..., so
# that the includes read the same against the build tree and the install tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host ${PROJECT_SOURCE_DIR}/runtime
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brovatil COMPONENT development
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")

set(KOV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brovatil)
install(EXPORT brovatilTargets NAMESPACE brovatil:: DESTINATION ${KOV_CMAKE_PACKAGE_DIR}
  COMPONENT development)
# Paths the package file states, relative to its own location once installed.
set(KOV_PACKAGE_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/brovatil)
set(KOV_PACKAGE_PLUGIN ${CMAKE_INSTALL_LIBDIR}/brovatil/brovatil.so)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brovatilConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/brovatilConfig.cmake
  INSTALL_DESTINATION ${KOV_CMAKE_PACKAGE_DIR}
  PATH_VARS KOV_PACKAGE_INCLUDE_DIR KOV_PACKAGE_PLUGIN)
# 0.x releases may change the interface from one minor version to the next.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/brovatilConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/brovatilConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/brovatilConfigVersion.cmake
  DESTINATION ${KOV_CMAKE_PACKAGE_DIR} COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documentation)

# The Debian package: one package with the command, libkovhost, the plug-in, the headers and CMake
# files, and the Python package where Debian's python3 looks (configure with the `deb` preset, which
# installs under /usr and puts the package in lib/python3/dist-packages; then `cpack --preset deb`).
set(KOV_PACKAGE_MAINTAINER "brovatil developers <brovatil@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME brovatil)
set(CPACK_PACKAGE_VENDOR "brovatil developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bit-true simulator of quantized antisymmetric FIR filters")
set(CPACK_PACKAGE_DESCRIPTION [=[
brovatil tells, bit for bit, what a quantized antisymmetric FIR filter (a Hilbert
transformer, a differentiator) produces for a given choice of word lengths, rounding
and overflow rules, where it overflows, and how far it strays from the ideal filter.
This package holds the brovatil command, the host library libkovhost with its C++
headers and CMake package (find_package(brovatil)), the plug-in, and the Python 3
package brovatil.]=])
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Libraries the binaries link (libmpfr, libgmp, libstdc++, ...) come from dpkg-shlibdeps; the
# Python package adds the interpreter its extension was built for, and NumPy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# libkovhost.so.N in the system library directory: the dynamic linker's cache is renewed on
# installation as for every Debian library (a trigger, as dh_makeshlibs writes).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# Headers and CMake files are usable with MPFR's and GMP's headers and pkg-config beside them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libmpfr-dev, libgmp-dev, pkg-config, cmake")
if(TARGET brovatil_python)
  execute_process(COMMAND ${KOV_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE kov_python_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1" kov_python_major ${kov_python_version})
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" kov_python_minor ${kov_python_version})
  math(EXPR kov_python_next "${kov_python_minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${kov_python_version}~), python3 (<< ${kov_python_major}.${kov_python_next}), python3-numpy, python3-scipy, python3-matplotlib")
  # Byte-compiled on installation and removed before removal, as Debian's Python packages do.
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
endif()
# `cpack --config CPackSourceConfig.cmake` (target package_source): the sources, without build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/" "/dist/" "__pycache__" "\\.egg-info/")
include(CPack)
