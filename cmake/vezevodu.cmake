# Helpers shared by every module's CMakeLists.txt.

set(VZ_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# vz_library(<name> SOURCES <files...> DEPS <targets...>)
# A static library for one module; its headers are included by their path from the root,
# e.g. #include "agent/common/base/error.h".
function(vz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vz_test(<name> MODULE <module folder name> [KIND unit|e2e] SOURCES <files...> DEPS <targets...>)
# One GoogleTest executable; every test in it carries the labels <module> and <kind>.
function(vz_test name)
  cmake_parse_arguments(A "" "MODULE;KIND;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_KIND)
    set(A_KIND unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VZ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_MODULE};${A_KIND}" TIMEOUT ${A_TIMEOUT})
endfunction()

# vz_fips_test(<name> MODULE <module folder name> [AS_HOST] [TIMEOUT <s>] COMMAND <command...>)
# A test on a FIPS host with a real FIPS provider: scripts/fips-provider.sh runs the command
# with VZ_FIPS_PROVIDER_DIR set (with AS_HOST also OPENSSL_CONF and OPENSSL_MODULES of a host
# configuration that activates the provider). The provider is built once per machine by the
# test fips_provider, which every such test requires. Labels: <module> and "fips". Plain
# builds only: the sanitizer builds run the rest of the suite.
function(vz_fips_test name)
  if(VZ_SANITIZE OR VZ_TSAN OR VZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "AS_HOST" "MODULE;TIMEOUT" "COMMAND" ${ARGN})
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
  set_tests_properties(${name} PROPERTIES
    LABELS "${A_MODULE};fips"
    TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED fips_provider)
endfunction()
