# Warning and sanitizer flags shared by every target of the project.
add_library(qvn_options INTERFACE)
target_compile_options(qvn_options INTERFACE -Wall -Wextra $<$<BOOL:${QVN_WERROR}>:-Werror>)
if(QVN_SANITIZE)
  if(NOT QVN_SANITIZE MATCHES "^(address|undefined|thread)$")
    message(FATAL_ERROR "QVN_SANITIZE must be address, undefined or thread, not '${QVN_SANITIZE}'")
  endif()
  # GCC 12 reports false maybe-uninitialized warnings in instrumented standard headers.
  target_compile_options(qvn_options INTERFACE -fsanitize=${QVN_SANITIZE} -fno-omit-frame-pointer
    -Wno-maybe-uninitialized)
  target_link_options(qvn_options INTERFACE -fsanitize=${QVN_SANITIZE})
endif()

# qvn_area(<name> [DEPENDS <public deps>...] [PRIVATE <private deps>...])
# One static library per area from the sources of the calling folder; the
# DEPENDS list is the area's place in the architecture.
function(qvn_area name)
  cmake_parse_arguments(A "" "" "DEPENDS;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qvn_${name} STATIC ${sources})
  target_include_directories(qvn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qvn_${name} PUBLIC qvn_options ${A_DEPENDS} PRIVATE ${A_PRIVATE})
endfunction()

# qvn_area_test(<name> LIBS <libs>...)
# One GoogleTest binary per area from the sources of the calling folder.
include(GoogleTest)
function(qvn_area_test name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(qvn_test_${name} ${sources})
  target_include_directories(qvn_test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qvn_test_${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(qvn_test_${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
endfunction()

# qvn_benchmark(<name> LIBS <libs>...) builds bench/<name>.cpp as bench_<name>.
function(qvn_benchmark name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE qvn_options ${A_LIBS} benchmark::benchmark)
endfunction()
