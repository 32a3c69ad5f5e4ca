# Helpers shared by every component. A component is one static,
# position-independent library; its tests are one GoogleTest executable,
# its benchmarks one Google Benchmark executable, its fuzz targets live in fuzz/.
#
#   vesk_add_component(kzplat SOURCES ... LIBS ...)
#   vesk_add_tests(kzplat SOURCES ... LIBS ...)   -> kzplat_tests, CTest names "kzplat.<Suite>.<Test>"
#   vesk_add_bench(kzplat SOURCES ... LIBS ...)   -> kzplat_bench (built, not run by CI)
#   vesk_add_fuzz(base64_decode SOURCES ... LIBS ...) -> fuzz_base64_decode, corpus fuzz/corpus/base64_decode
#     (call it from the component's CMakeLists with sources under fuzz/; no-op outside the fuzz build)
#
# VESK_TEST_SUITES (a list of CTest name prefixes, "component" or
# "component.Suite") narrows every test program to what those suites need:
# a component named whole keeps all its test sources, one named by suites
# keeps the sources that define those suites and the sources that define no
# test at all (shared helpers), and any other component gets no test program.
# The ThreadSanitizer build uses it so that it compiles only its suites.

function(vesk_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A component whose first sources are still being written.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "")
    set(ARG_SOURCES ${placeholder})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  vesk_library_options(${name})
  # Headers are included by their path from the repository root
  # ("kzplat/src/WorkQueue.h"), so components never clash on file names.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Options of the code that fuzz targets link: in the fuzz build it carries
# libFuzzer's coverage instrumentation. Test and benchmark programs' own
# sources go without it; they link the instrumented libraries all the same
# (the sanitizer runtime brings the coverage hooks' empty defaults).
function(vesk_library_options target)
  target_compile_options(${target} PRIVATE ${VESK_COVERAGE_OPTIONS})
endfunction()

# Options shared by the test and benchmark programs. They link as fixed-position
# executables: a sanitized position-independent test program spends most of
# a short test's start-up applying its hundreds of thousands of relative
# relocations, and CTest starts one process per test.
function(vesk_program_options target)
  target_compile_options(${target} PRIVATE ${VESK_TEST_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# Product sources whose loops carry the sanitized test runs' time (signal
# kernels, pixel loops): in a sanitizer build they compile at -O2 rather
# than the build's -O1, still fully checked, and without the fuzzers'
# comparison tracing (a call per comparison of every loop; their edge
# counters stay). Those listed after KERNELS are pure arithmetic on their
# callers' buffers and compile without ThreadSanitizer's instrumentation,
# whose check of every vector load made them most of the concurrency run's
# time; a race on those buffers still shows wherever instrumented code
# touches them.
function(vesk_hot_sources)
  if(NOT VESK_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "KERNELS" ${ARGN})
  set(options -O2)
  if(VESK_COVERAGE_OPTIONS)
    list(APPEND options -fno-sanitize-coverage=trace-cmp)
  endif()
  set_source_files_properties(${ARG_UNPARSED_ARGUMENTS} ${ARG_KERNELS}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "${options}")
  if(ARG_KERNELS AND VESK_SANITIZE STREQUAL "thread")
    set_source_files_properties(${ARG_KERNELS} PROPERTIES COMPILE_OPTIONS "${options};-fno-sanitize=thread")
  endif()
endfunction()

function(vesk_add_tests component)
  if(NOT VESK_BUILD_TESTS)
    return()
  endif()
  # PROGRAM names a second test program of the component (its CTest names
  # keep the component's prefix): for sources that must not share a process
  # with the rest, such as a replaced global operator new.
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;LIBS" ${ARGN})
  set(target ${component}_tests)
  if(ARG_PROGRAM)
    set(target ${ARG_PROGRAM})
  endif()
  if(VESK_TEST_SUITES)
    set(all_sources ${ARG_SOURCES})
    vesk_select_test_sources(${component} ARG_SOURCES ${ARG_SOURCES})
    set(left_out ${all_sources})
    if(ARG_SOURCES)
      list(REMOVE_ITEM left_out ${ARG_SOURCES})
    endif()
    if(NOT ARG_SOURCES)
      # The program's name goes to the check, so that what the component's
      # CMakeLists adds to its test program reaches its sources there too.
      vesk_check_sources(${target} ${target} LIBS ${component} ${ARG_LIBS} GTest::gmock GTest::gtest
                         SOURCES ${left_out})
      return()
    endif()
    if(left_out)
      vesk_check_sources(${target}_source_check ${target} LIBS ${component} ${ARG_LIBS} GTest::gmock GTest::gtest
                         SOURCES ${left_out})
    endif()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  if(NOT TARGET vesk_test_time_limit)
    # Every test program ends at a test that overruns its time limit.
    add_library(vesk_test_time_limit OBJECT ${PROJECT_SOURCE_DIR}/kzplat/tests/TestTimeLimit.cpp)
    target_link_libraries(vesk_test_time_limit PRIVATE GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE ${component} ${ARG_LIBS} vesk_test_time_limit GTest::gmock
                        GTest::gtest_main)
  vesk_program_options(${target})
  if(VESK_TEST_BATCH_SIZE)
    # GoogleTest bodies make heavy units: smaller batches keep one of them
    # from holding up the end of the build on few cores.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${VESK_TEST_BATCH_SIZE})
  endif()
  if(VESK_TEST_PCH)
    # Every test source parses GoogleTest, GoogleMock and much of the standard
    # library first; parse them once per program.
    target_precompile_headers(${target} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
      <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread>
      <unordered_map> <utility> <vector>)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without a time stamp inside, ccache can reuse the header and the units
      # built on it (in the same build folder only: the path is in the command).
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  # Listing a sanitizer build's tests starts its whole runtime: on a loaded
  # runner that took longer than the default 5 s, which failed the run.
  gtest_discover_tests(${target} TEST_PREFIX "${component}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 300)
endfunction()

# With VESK_CHECK_LEFT_OUT_SOURCES: an object library `name` of `SOURCES`
# that compiles each as a syntax check only (cmake/syntax-only.sh), with
# the usage requirements of `LIBS` and, once the component's CMakeLists has
# run, of the program `program` where it was made; target vesk_source_check checks
# them all. g++ reports at the syntax check what CI's clang build does not
# (dangling else in GoogleTest's assertions); warnings that need the
# optimiser still show only in an optimised build.
function(vesk_check_sources name program)
  if(NOT VESK_CHECK_LEFT_OUT_SOURCES)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${VESK_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF
                        CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/syntax-only.sh)
  add_dependencies(vesk_source_check ${name})
  if(NOT name STREQUAL program)
    # At the end of the component's CMakeLists, where its imported packages
    # are still visible.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_CURRENT_SOURCE_DIR}\"
                                             CALL vesk_check_sources_as \"${name}\" \"${program}\")")
  endif()
endfunction()

# Gives the check `name` what was added to the program `program` after it
# was made (libraries, definitions, include folders).
function(vesk_check_sources_as name program)
  if(NOT TARGET ${program})
    return()
  endif()
  foreach(property LINK_LIBRARIES COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
    get_target_property(values ${program} ${property})
    if(NOT values)
      continue()
    endif()
    if(property STREQUAL "LINK_LIBRARIES")
      target_link_libraries(${name} PRIVATE ${values})
    elseif(property STREQUAL "COMPILE_DEFINITIONS")
      target_compile_definitions(${name} PRIVATE ${values})
    else()
      target_include_directories(${name} PRIVATE ${values})
    endif()
  endforeach()
endfunction()

# Sets `out` to the sources of `component`'s test program that VESK_TEST_SUITES
# asks for (see the top of this file).
function(vesk_select_test_sources component out)
  set(whole FALSE)
  set(suites "")
  foreach(entry IN LISTS VESK_TEST_SUITES)
    string(FIND "${entry}" "." dot)
    if(dot EQUAL -1)
      if(entry STREQUAL component)
        set(whole TRUE)
      endif()
      continue()
    endif()
    string(SUBSTRING "${entry}" 0 ${dot} entry_component)
    if(NOT entry_component STREQUAL component)
      continue()
    endif()
    math(EXPR after_dot "${dot} + 1")
    string(SUBSTRING "${entry}" ${after_dot} -1 suite)
    # A parameterised suite is named "Instantiation/Suite" in CTest names.
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    list(APPEND suites "${suite}")
  endforeach()
  if(whole)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(kept "")
  if(suites)
    list(JOIN suites "|" any_suite)
    # A source defines tests with TEST, TEST_F, TEST_P or TYPED_TEST(_P); a
    # suite's tests or its parameter instantiations may sit in any of them.
    set(test_macro "(^|[^A-Za-z0-9_])(TYPED_)?TEST(_F|_P)?[ \t]*\\(")
    set(defines_test "${test_macro}")
    set(defines_suite "${test_macro}[ \t\r\n]*(${any_suite})[ \t\r\n]*,|INSTANTIATE_(TYPED_)?TEST_SUITE_P[ \t]*\\([ \t\r\n]*[A-Za-z0-9_]*[ \t\r\n]*,[ \t\r\n]*(${any_suite})[ \t\r\n]*,")
    foreach(source IN LISTS ARGN)
      # The choice reads the sources: configure again when one changes.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
      file(READ ${source} text)
      if(NOT text MATCHES "${defines_test}" OR text MATCHES "${defines_suite}")
        list(APPEND kept ${source})
      endif()
    endforeach()
  endif()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(vesk_add_bench component)
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;LIBS" ${ARGN})
  set(target ${component}_bench)
  if(NOT VESK_BUILD_BENCH)
    if(VESK_CHECK_LEFT_OUT_SOURCES)
      vesk_check_sources(${target} ${target} LIBS ${component} ${ARG_LIBS} benchmark::benchmark SOURCES ${ARG_SOURCES})
    endif()
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${component} ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  vesk_program_options(${target})
endfunction()

function(vesk_add_fuzz name)
  # Components register their own fuzz targets (sources in fuzz/); they are
  # built only in a clang build with VESK_BUILD_FUZZ and collected in one folder.
  if(NOT VESK_BUILD_FUZZ)
    return()
  endif()
  # PROGRAM names a second test program of the component (its CTest names
  # keep the component's prefix): for sources that must not share a process
  # with the rest, such as a replaced global operator new.
  cmake_parse_arguments(ARG "" "PROGRAM" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  vesk_library_options(${target})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz-bin)
endfunction()

# Registers every fuzz/<component>_*.cpp as fuzz target <file name> linking
# the component, so a component's fuzz targets need no CMake edit.
function(vesk_add_fuzz_dir component)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/${component}_*.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    vesk_add_fuzz(${name} SOURCES ${source} LIBS ${component})
  endforeach()
endfunction()

# Compiles every .proto file in `dir` at build time into the static library
# `target`; the generated headers are included as "<include_prefix>/<file>.pb.h".
# Sets <target>_FOUND in the caller's scope when there was anything to build.
function(vesk_add_proto_library target dir include_prefix)
  file(GLOB protos CONFIGURE_DEPENDS ${dir}/*.proto)
  if(NOT protos)
    set(${target}_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  find_package(Protobuf REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${include_prefix})
  # protoc writes into this folder but does not create it; Ninja makes output
  # folders by itself, Make does not.
  file(MAKE_DIRECTORY ${out_dir})
  add_library(${target} STATIC ${protos})
  vesk_library_options(${target})
  protobuf_generate(TARGET ${target} LANGUAGE cpp APPEND_PATH
                    IMPORT_DIRS ${dir}
                    PROTOC_OUT_DIR ${out_dir})
  # Generated code: never part of a unity batch, not held to our warnings.
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -w)
  set(${target}_FOUND TRUE PARENT_SCOPE)
endfunction()
