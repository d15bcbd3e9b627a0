# Warning and sanitizer flags shared by every target of the project.
add_library(qvn_options INTERFACE)
target_compile_options(qvn_options INTERFACE -Wall -Wextra $<$<BOOL:${QVN_WERROR}>:-Werror>)
if(QVN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source but the first counts as a header to GCC, which then
  # flags classes that use a type of their own file's anonymous namespace.
  target_compile_options(qvn_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(QVN_SANITIZE)
  if(NOT QVN_SANITIZE MATCHES "^(address|undefined|thread|address,undefined)$")
    message(FATAL_ERROR
      "QVN_SANITIZE must be address, undefined, thread or address,undefined, not '${QVN_SANITIZE}'")
  endif()
  # Instrumented code changes inlining, and GCC 12 then reports false
  # maybe-uninitialized warnings inside kj::Maybe and std::variant.
  target_compile_options(qvn_options INTERFACE -fsanitize=${QVN_SANITIZE} -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(qvn_options INTERFACE -fsanitize=${QVN_SANITIZE})
endif()
if(QVN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT QVN_SANITIZE MATCHES "address")
    message(FATAL_ERROR "QVN_FUZZ needs clang and QVN_SANITIZE=address or address,undefined")
  endif()
  # Coverage hooks in every target: the fuzzers then link the areas as built
  # for the tests, and the sanitizer's run-time answers the hooks elsewhere.
  target_compile_options(qvn_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# qvn_sanitizer_interface(<shared library>): a program that links the
# instrumented shared library, even a plain C one, links the sanitizer's
# run-time too, with its C++ part and the C++ library that part stands on
# (the library's checks of dynamic types need them), as linking with clang++
# would.
function(qvn_sanitizer_interface target)
  if(QVN_SANITIZE)
    set(c_program $<AND:$<LINK_LANGUAGE:C>,$<C_COMPILER_ID:Clang>>)
    target_link_options(${target} INTERFACE -fsanitize=${QVN_SANITIZE}
      $<${c_program}:-fsanitize-link-c++-runtime>)
    target_link_libraries(${target} INTERFACE $<${c_program}:stdc++>)
  endif()
endfunction()

# qvn_area(<name> [DEPENDS <public deps>...] [PRIVATE <private deps>...]
#          [EXCLUDE <subfolder>])
# One static library per area from the sources of the calling folder (but
# not of the excluded subfolder, an area of its own); the DEPENDS list is the
# area's place in the architecture.
function(qvn_area name)
  cmake_parse_arguments(A "" "EXCLUDE" "DEPENDS;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(A_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${A_EXCLUDE}/")
  endif()
  add_library(qvn_${name} STATIC ${sources})
  target_include_directories(qvn_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qvn_${name} PUBLIC qvn_options ${A_DEPENDS} PRIVATE ${A_PRIVATE})
endfunction()

# qvn_shared_core(<shared library> <areas>...): the shared library holds the
# areas and every area of ours that they stand on, whole, so that the front
# ends that link it share one copy of the core and of its process-wide state
# (front-end kind, logging, FFTW's planner lock, clocks). Those areas are
# compiled with default visibility, so that the library's version script can
# export them, and without semantic interposition: the library binds its own
# functions to itself.
function(qvn_shared_core library)
  set(pending ${ARGN})
  set(areas)
  while(pending)
    list(POP_FRONT pending area)
    if(NOT TARGET ${area} OR area IN_LIST areas OR NOT area MATCHES "^qvn_")
      continue()
    endif()
    get_target_property(type ${area} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    list(APPEND areas ${area})
    get_target_property(dependencies ${area} LINK_LIBRARIES)
    if(dependencies)
      list(APPEND pending ${dependencies})
    endif()
  endwhile()
  target_link_libraries(${library} PRIVATE ${ARGN})
  target_link_options(${library} PRIVATE -Wl,-Bsymbolic-functions)
  foreach(area IN LISTS areas)
    set_target_properties(${area} PROPERTIES CXX_VISIBILITY_PRESET default)
    target_compile_options(${area} PRIVATE -fno-semantic-interposition)
    set_property(TARGET ${library} PROPERTY LINK_LIBRARY_OVERRIDE_${area} WHOLE_ARCHIVE)
  endforeach()
endfunction()

# qvn_sanitizer_support(<target>): in a thread-sanitizer build, the program
# (C programs of the library too, which kj runs inside of as well)
# gets the lock annotations of kj and the suppressions of reports inside
# uninstrumented libraries; in an address-sanitizer build, the annotations of
# kj's fiber switches.
function(qvn_sanitizer_support target)
  if(QVN_SANITIZE STREQUAL "thread")
    set(support ${PROJECT_SOURCE_DIR}/tests/support/tsan_support.cpp)
    target_sources(${target} PRIVATE ${support})
    # The wrappers replace kj's own only if exported; in a batch or behind a
    # precompiled header kj's classes are declared hidden before them.
    # Compiled instrumented even in a C program, which has no qvn_options:
    # without the sanitizer's flag the file is empty.
    set_source_files_properties(${support} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON
      COMPILE_OPTIONS -fsanitize=${QVN_SANITIZE})
    target_link_libraries(${target} PRIVATE CapnProto::kj ${CMAKE_DL_LIBS})
    # Exported, so that the instrumented libraries it loads call them too;
    # the regex wrappers even where the program itself does not link
    # Boost.Regex (the interpreter, C programs).
    target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=pthread_mutex_clocklock
      "-Wl,--export-dynamic-symbol=_ZN5boost16re_detail_*13get_mem_blockEv"
      "-Wl,--export-dynamic-symbol=_ZN5boost16re_detail_*13put_mem_blockEPv")
  elseif(QVN_SANITIZE MATCHES "address")
    set(support ${PROJECT_SOURCE_DIR}/tests/support/asan_support.cpp)
    target_sources(${target} PRIVATE ${support})
    # Instrumented in a C program too, as above.
    set_source_files_properties(${support} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON
      COMPILE_OPTIONS -fsanitize=${QVN_SANITIZE})
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# qvn_area_test(<name> [EACH_CASE] LIBS <libs>...)
# One GoogleTest binary per area from the sources of the calling folder;
# EACH_CASE: its cases need a fresh process each (process-wide state).
include(GoogleTest)
set(qvn_test_headers <gmock/gmock.h> <gtest/gtest.h> <functional> <map> <memory> <string> <vector>)
function(qvn_area_test name)
  cmake_parse_arguments(A "EACH_CASE" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(qvn_test_${name} ${sources})
  qvn_sanitizer_support(qvn_test_${name})
  # One batch per test binary: each batch pays for loading the header image and
  # instantiating the test framework's templates again.
  set_target_properties(qvn_test_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  target_include_directories(qvn_test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qvn_test_${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # Test code runs briefly and is compiled often: optimising it costs more
  # build time than it saves; the code under test stays optimised.
  target_compile_options(qvn_test_${name} PRIVATE -O0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # One header image for every test binary; GCC falls back to parsing the
    # headers where a binary's flags do not fit it.
    if(NOT TARGET qvn_pch_tests)
      add_executable(qvn_pch_tests ${PROJECT_SOURCE_DIR}/tests/support/pch_donor.cpp)
      target_link_libraries(qvn_pch_tests PRIVATE qvn_options GTest::gmock GTest::gtest_main)
      target_compile_options(qvn_pch_tests PRIVATE -O0)
      target_precompile_headers(qvn_pch_tests PRIVATE ${qvn_test_headers})
    endif()
    target_precompile_headers(qvn_test_${name} REUSE_FROM qvn_pch_tests)
  else()
    target_precompile_headers(qvn_test_${name} PRIVATE ${qvn_test_headers})
  endif()
  if(QVN_SANITIZE OR A_EACH_CASE)
    # Each case in a process of its own, so that a report names its case.
    gtest_discover_tests(qvn_test_${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
  else()
    # One process per binary: starting a process took longer than most cases.
    add_test(NAME qvn_test_${name} COMMAND qvn_test_${name} --gtest_brief=1
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(qvn_test_${name} PROPERTIES TIMEOUT 900 COST 10)
  endif()
endfunction()

# qvn_benchmark(<name> LIBS <libs>...) builds bench/<name>.cpp as bench_<name>.
function(qvn_benchmark name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE qvn_options ${A_LIBS} benchmark::benchmark)
endfunction()

# qvn_embed_text(<target> <function> <file>) compiles <file> into <target> as
# `std::string_view qvn::<function>()`, rebuilt when the file changes.
function(qvn_embed_text target function file)
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/QvnEmbedText.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/QvnEmbedText.cmake
    COMMENT "Embedding ${file}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
