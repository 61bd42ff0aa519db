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
