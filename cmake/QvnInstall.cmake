# What `cmake --install` and cpack put on a machine: the C library with its
# headers, a CMake package and a pkg-config file, the simulated data server,
# and the Python package (component "python").
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(qvn PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(qvn INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS qvn EXPORT qvnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qvn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(TARGETS qvn-simserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

set(qvn_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qvn)
install(EXPORT qvnTargets NAMESPACE qvn:: DESTINATION ${qvn_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qvnConfig.cmake INSTALL_DESTINATION ${qvn_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvnConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvnConfig.cmake ${PROJECT_BINARY_DIR}/qvnConfigVersion.cmake
  DESTINATION ${qvn_cmake_dir} COMPONENT dev)

# Relative to the file's own folder, so that an install with --prefix works.
file(RELATIVE_PATH qvn_pc_to_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qvn.pc.in ${PROJECT_BINARY_DIR}/qvn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian's interpreter searches dist-packages under /usr and /usr/local; any
# other prefix gets the interpreter's own layout below it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qvn_python_default lib/python3/dist-packages)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(qvn_python_default lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages)
else()
  execute_process(COMMAND ${Python3_EXECUTABLE} -c
    "import sysconfig; print(sysconfig.get_path('platlib', 'posix_prefix', {'platbase': '.', 'base': '.'})[2:])"
    OUTPUT_VARIABLE qvn_python_default OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# -DQVN_PYTHON_INSTALL_DIR=folder (below the prefix) chooses another.
if(NOT QVN_PYTHON_INSTALL_DIR)
  set(QVN_PYTHON_INSTALL_DIR ${qvn_python_default})
endif()
install(TARGETS qvn_python_core LIBRARY DESTINATION ${QVN_PYTHON_INSTALL_DIR}/qvn COMPONENT python)
# The module runs on libqvn.so: the copy beside it where pip's package ships
# one (component "python-bundle", which setup.py installs, with the simulated
# server for pip users, who get no bin folder of ours), else this install's.
file(RELATIVE_PATH qvn_python_to_libdir /p/${QVN_PYTHON_INSTALL_DIR}/qvn /p/${CMAKE_INSTALL_LIBDIR})
set_target_properties(qvn_python_core PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${qvn_python_to_libdir}")
install(FILES $<TARGET_FILE:qvn> DESTINATION ${QVN_PYTHON_INSTALL_DIR}/qvn
  RENAME libqvn.so.${PROJECT_VERSION_MAJOR} COMPONENT python-bundle EXCLUDE_FROM_ALL)
install(PROGRAMS $<TARGET_FILE:qvn-simserver> DESTINATION ${QVN_PYTHON_INSTALL_DIR}/qvn
  COMPONENT python-bundle EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/qvn/__init__.py ${PROJECT_BINARY_DIR}/qvn/py.typed
  DESTINATION ${QVN_PYTHON_INSTALL_DIR}/qvn COMPONENT python)
install(DIRECTORY ${PROJECT_BINARY_DIR}/qvn/core DESTINATION ${QVN_PYTHON_INSTALL_DIR}/qvn
  COMPONENT python OPTIONAL)

set(CPACK_PACKAGE_NAME qvn)
set(CPACK_PACKAGE_VENDOR "qvn developers")
set(CPACK_PACKAGE_CONTACT "qvn developers <qvn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library of instrument data servers")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqvn${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqvn${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qvn)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libqvn${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
# Where dpkg-shlibdeps finds libqvn.so for the module, which belongs to no
# installed package yet.
get_target_property(qvn_library_dir qvn BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${qvn_library_dir})
set(CPACK_COMPONENTS_ALL runtime dev python)
include(CPack)
