# Shared build conventions: one static library per folder under libs/,
# public headers in include/, sources in src/, tests in tests/.

set(VELLICAST_WARNINGS -Wall -Wextra -Wpedantic)
if(VELLICAST_WERROR)
  list(APPEND VELLICAST_WARNINGS -Werror)
endif()

if(VELLICAST_FUZZ)
  # Coverage for libFuzzer in every library the targets link.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
elseif(VELLICAST_SANITIZE)
  add_compile_options(-fsanitize=${VELLICAST_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELLICAST_SANITIZE})
endif()

# vellicast_asio_coroutines(<target>...)
# GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete
# pair at -O2 (a known false positive): the targets that compile Asio
# coroutines turn that warning off. Targets not made in this build (peer
# tests whose peer is missing) are passed over.
function(vellicast_asio_coroutines)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()

# vellicast_library(<folder-name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Creates the static library target <folder-name> (e.g. rfb-protocol) from
# src/**/*.cpp, with include/ as its public include directory.
function(vellicast_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${VELLICAST_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vellicast_testing(<library> [FOLDER <folder>] [INCLUDE <folder>]
#                   [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# The fixtures of a library's tests that other folders' tests, benchmarks
# and fuzz targets use too, as the static library <library>-testing: the
# sources of testing/<library_>_testing/, whose headers are included as
# "<library_>_testing/...". FOLDER and INCLUDE name another folder of sources
# and the folder their includes start from (the application keeps its
# fixtures under tests/support/, included as "support/..."). The fixtures see
# the library's private src/ as its tests do; vellicast_tests links them
# into the library's own tests.
function(vellicast_testing name)
  cmake_parse_arguments(ARG "" "FOLDER;INCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "-" "_" folder "${name}_testing")
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER testing/${folder})
    set(ARG_INCLUDE testing)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER}/*.cpp)
  add_library(${name}-testing STATIC ${srcs})
  target_include_directories(${name}-testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_INCLUDE}
                                              PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}-testing PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name}-testing PRIVATE ${VELLICAST_WARNINGS})
endfunction()

# vellicast_tests(<library> [SUITE <folder>] [LIBS <targets>...] [ENV <VAR=value>...]
#                 [PEER_ENV ...] [LABELS <extra labels>...] [TIMEOUT <seconds>])
# Builds tests/*.cpp into <library>-tests (label: the folder name) and, when
# present, tests/peer/*.cpp into <library>-peer-tests (labels: folder, peer).
# With SUITE, builds tests/<folder>/*.cpp alone into <library>-<folder>-tests,
# for tests that need another environment than the library's others.
# The library's testing library (vellicast_testing), when it has one, is
# linked in; else tests/support/*.cpp are compiled into each executable.
# Tests that need a display or a real peer run with the environment given.
function(vellicast_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SUITE" "LIBS;ENV;PEER_ENV;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_SUITE)
    file(GLOB unit_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ARG_SUITE}/*.cpp)
    set(peer_srcs)
  else()
    file(GLOB unit_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    file(GLOB peer_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer/*.cpp)
  endif()
  if(TARGET ${name}-testing)
    set(support)
    set(testing ${name}-testing)
  else()
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    set(testing)
  endif()
  foreach(kind unit peer)
    if(NOT ${kind}_srcs)
      continue()
    endif()
    if(kind STREQUAL "unit" AND ARG_SUITE)
      set(exe ${name}-${ARG_SUITE}-tests)
      set(labels ${name} ${ARG_LABELS})
      set(env ${ARG_ENV})
    elseif(kind STREQUAL "unit")
      set(exe ${name}-tests)
      set(labels ${name} ${ARG_LABELS})
      set(env ${ARG_ENV})
    else()
      set(exe ${name}-peer-tests)
      set(labels ${name} peer ${ARG_LABELS})
      set(env ${ARG_ENV} ${ARG_PEER_ENV})
    endif()
    add_executable(${exe} ${${kind}_srcs} ${support})
    target_link_libraries(${exe} PRIVATE ${name} ${testing} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${exe} PRIVATE ${VELLICAST_WARNINGS})
    if(ARG_SUITE)
      set(prefix "${name}.${ARG_SUITE}.")
    else()
      set(prefix "${name}.")
    endif()
    # The tests are listed when ctest starts: on a loaded machine listing a
    # large binary takes far longer than the 5 s CMake allows by default.
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      TEST_PREFIX "${prefix}"
      TEST_LIST ${exe}_TESTS)
    # gtest_discover_tests flattens list-valued properties (a second label or
    # environment entry would be read as a property name), so the properties
    # are set from an include file that runs after the discovered tests exist.
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}-properties.cmake)
    file(WRITE ${props_file}
      "foreach(t IN LISTS ${exe}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\" TIMEOUT ${ARG_TIMEOUT}"
      " ENVIRONMENT \"${env}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endforeach()
endfunction()

# vellicast_fuzz(<name> SOURCES <files> [LIBS <targets>...] [INCLUDES <dirs>...]
#                [PURE_SOURCES <files>... PURE_FROM <targets>...])
# With VELLICAST_FUZZ (clang), fuzz-<name> is a libFuzzer target. Otherwise it
# is a plain program (fuzz/replay_main.cpp) that runs each file of
# seeds/<name> beside the CMakeLists.txt once through the same entry point:
# the ctest fuzz.<name> (label fuzz), so that the seeds stay regression cases
# and no target stops building unnoticed.
# PURE_SOURCES are pure sources of libraries that the fuzzing compiler cannot
# build whole (their coroutine code does not build with clang 14's fuzzing
# sanitizers): the libFuzzer build compiles them by path, the normal build
# links PURE_FROM, the libraries that hold them, instead of compiling them
# again.
function(vellicast_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES;PURE_SOURCES;PURE_FROM" ${ARGN})
  set(pure_from_built TRUE)
  foreach(lib IN LISTS ARG_PURE_FROM)
    if(NOT TARGET ${lib})
      set(pure_from_built FALSE)
    endif()
  endforeach()
  if(VELLICAST_FUZZ OR NOT pure_from_built)
    add_executable(fuzz-${name} ${ARG_SOURCES} ${ARG_PURE_SOURCES})
  else()
    add_executable(fuzz-${name} ${ARG_SOURCES})
    target_link_libraries(fuzz-${name} PRIVATE ${ARG_PURE_FROM})
  endif()
  target_link_libraries(fuzz-${name} PRIVATE ${ARG_LIBS})
  target_include_directories(fuzz-${name} PRIVATE ${ARG_INCLUDES})
  if(VELLICAST_FUZZ)
    target_compile_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    add_dependencies(fuzzers fuzz-${name})
  else()
    target_sources(fuzz-${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_options(fuzz-${name} PRIVATE ${VELLICAST_WARNINGS})
    add_test(NAME fuzz.${name}
             COMMAND fuzz-${name} ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# vellicast_bench(<name> SOURCES <files> LIBS <targets>)
function(vellicast_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench-${name} ${ARG_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(NOT TARGET benches)
    add_custom_target(benches)
  endif()
  add_dependencies(benches bench-${name})
endfunction()
