# Helpers shared by every module's CMakeLists.txt.

set(VZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Builds carry line tables only (-g1): enough for a failure's backtrace, a sanitizer's report
# and stepping by line, at two thirds of the compile time of full debug information.
# VZ_FULL_DEBUG_INFO=ON gives full debug information again: scripts/package.sh builds what
# hosts receive (and its debug package) with it, and a developer who needs a debugger's
# view of variables can too.
option(VZ_FULL_DEBUG_INFO "Full debug information (the package build; otherwise -g1)" OFF)
if(VZ_FULL_DEBUG_INFO)
  set(VZ_TEST_DEBUG_INFO)
else()
  set(VZ_TEST_DEBUG_INFO -g1)
endif()

# The test executables' own sources (the tests, not the product code they link) are compiled
# with -Og unless the build is a debug build: GCC's optimiser spends most of a test source's
# compile on the expanded GoogleTest macros, and -Og halves it (sessions_test.cc: 18.3 s of
# CPU at -O2, 8.1 s at -Og). The product's libraries, which the tests exercise, keep the
# build type's optimisation and every warning. At -Og GCC reports variables of the standard
# library as "may be used uninitialized" where they are not (std::stop_source), so that one
# warning is off for test sources.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VZ_TEST_OPTIMIZATION)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VZ_TEST_OPTIMIZATION -Og -Wno-maybe-uninitialized)
else()
  set(VZ_TEST_OPTIMIZATION -Og)
endif()

# vz_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library for one module; its headers are included by their path from the root,
# e.g. #include "core/base/error.h".
function(vz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vz_test(<name> MODULE <module folder name> [KIND unit|e2e] [TIMEOUT <s>]
#         [ROOT_TESTS <pattern>...] SOURCES <files...> DEPS <targets...>)
# One GoogleTest executable; every test in it carries the labels <module> and <kind>. The
# tests that ROOT_TESTS names (GoogleTest filter patterns such as "SafeUpdateTest.*", or "*"
# for all) need root: they also carry the label "root" and skip themselves, with the reason,
# when the process is not root (tools/testutil/root_tests.cc).
function(vz_test name)
  cmake_parse_arguments(A "" "MODULE;KIND;TIMEOUT" "SOURCES;DEPS;ROOT_TESTS" ${ARGN})
  if(NOT A_KIND)
    set(A_KIND unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS} ${VZ_TEST_DEBUG_INFO}
                         ${VZ_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_ROOT_TESTS)
    vz_discover_tests(${name} "" ${name}_tests "${A_MODULE};${A_KIND}" ${A_TIMEOUT})
    return()
  endif()
  list(JOIN A_ROOT_TESTS ":" root_tests)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/testutil/root_tests.cc)
  target_compile_definitions(${name} PRIVATE VZ_ROOT_TESTS="${root_tests}")
  vz_discover_tests(${name} "${root_tests}" ${name}_root_tests "${A_MODULE};${A_KIND};root"
                    ${A_TIMEOUT})
  if(NOT root_tests STREQUAL "*")
    vz_discover_tests(${name} "-${root_tests}" ${name}_tests "${A_MODULE};${A_KIND}"
                      ${A_TIMEOUT})
  endif()
endfunction()

# vz_discover_tests(<target> <GoogleTest filter> <list variable> <labels> <timeout>)
# Registers the tests of <target> that the filter selects ("" for all) with the labels.
# gtest_discover_tests writes each property as single values, so that a list of labels would
# come apart: the labels are set by a file of our own that ctest reads after the tests.
function(vz_discover_tests target filter list labels timeout)
  set(filter_args)
  if(filter)
    set(filter_args TEST_FILTER "${filter}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    ${filter_args}
    TEST_LIST ${list}
    PROPERTIES TIMEOUT ${timeout})
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# The tests on FIPS hosts run in the plain build only: the sanitizer builds run the rest of the
# suite. The executables that only those tests run are built where they run (if(VZ_FIPS_TESTS)).
if(VZ_SANITIZE OR VZ_TSAN OR VZ_FUZZ)
  set(VZ_FIPS_TESTS OFF)
else()
  set(VZ_FIPS_TESTS ON)
endif()

# vz_fips_test(<name> MODULE <module folder name> [AS_HOST] [ROOT] [TIMEOUT <s>]
#              COMMAND <command...>)
# A test on a FIPS host with a real FIPS provider: scripts/fips-provider.sh runs the command
# with VZ_FIPS_PROVIDER_DIR set (with AS_HOST also OPENSSL_CONF and OPENSSL_MODULES of a host
# configuration that activates the provider). The provider is built once per machine by the
# test fips_provider, which every such test requires. Labels: <module> and "fips", and "root"
# with ROOT (a GoogleTest command whose tests need root and skip themselves otherwise). Plain
# builds only: the sanitizer builds run the rest of the suite.
function(vz_fips_test name)
  if(NOT VZ_FIPS_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "AS_HOST;ROOT" "MODULE;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(as_host)
  if(A_AS_HOST)
    set(as_host --as-host)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fips-provider.sh --cached ${as_host} --
            ${A_COMMAND})
  set(labels "${A_MODULE};fips")
  if(A_ROOT)
    list(APPEND labels root)
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED fips_provider)
endfunction()
