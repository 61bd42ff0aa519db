# How the binaries link their libraries, and the interface targets the modules link:
#   vz_grpc     gRPC, gRPC++, protobuf, abseil, re2, c-ares, upb,
#               address_sorting and gpr;
#   vz_yamlcpp  yaml-cpp;
#   vz_fmt      fmt.
#
# With VZ_STATIC_DEPS (the default) these come from Debian's static archives (fmt, which
# Debian ships without an archive, from its headers and cmake/fmt_format.cc), so that an
# executable depends on no shared libraries but OpenSSL (the host's FIPS module and its
# security updates), libcurl, zlib, libstdc++ and libc: the dynamic loader has a few objects
# to map and relocate instead of about ninety. Every object is built with a section per
# function and per datum, and the linker drops the sections that nothing uses.

#
# The sanitizer and fuzzing builds (VZ_SANITIZE, VZ_TSAN, VZ_FUZZ) are not shipped; they
# keep linking Debian's shared libraries unless VZ_STATIC_DEPS is set for them explicitly.
if(VZ_SANITIZE OR VZ_TSAN OR VZ_FUZZ)
  set(vz_static_default OFF)
else()
  set(vz_static_default ON)
endif()
option(VZ_STATIC_DEPS "Link gRPC, protobuf, abseil and their kin, yaml-cpp and fmt statically"
       ${vz_static_default})

# Libraries that stay shared whatever the option says.
set(VZ_SHARED_SYSTEM_LIBS ssl crypto z dl rt m atomic pthread)

if(VZ_STATIC_DEPS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

# vz_pkg_config(<variable> <pkg-config options...>): what pkg-config answers for gRPC++ and
# protobuf, as a list. One call per question: pkg_check_modules asks about twenty (about
# 0.6 s each, as pkg-config walks abseil's many files every time), which was most of the
# configuration's time.
function(vz_pkg_config variable)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${ARGN} grpc++ protobuf
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} grpc++ protobuf failed: ${err}")
  endif()
  separate_arguments(out UNIX_COMMAND "${out}")
  set(${variable} ${out} PARENT_SCOPE)
endfunction()

vz_pkg_config(vz_grpc_include_flags --cflags-only-I)
list(TRANSFORM vz_grpc_include_flags REPLACE "^-I" "")
vz_pkg_config(vz_grpc_cflags_other --cflags-only-other)

add_library(vz_grpc INTERFACE)
target_include_directories(vz_grpc SYSTEM INTERFACE ${vz_grpc_include_flags})
target_compile_options(vz_grpc INTERFACE ${vz_grpc_cflags_other})
add_library(vz_yamlcpp INTERFACE)
add_library(vz_fmt INTERFACE)

if(VZ_STATIC_DEPS)
  # pkg-config lists the archives so that each comes before the ones it uses; of a name
  # listed twice only the last place counts. (Reflection is the serving layer's own, built
  # from its own copy of the protocol file: the library's would register that file twice.)
  vz_pkg_config(vz_grpc_names --static --libs-only-l)
  list(TRANSFORM vz_grpc_names REPLACE "^-l" "")
  list(REVERSE vz_grpc_names)
  list(REMOVE_DUPLICATES vz_grpc_names)
  list(REVERSE vz_grpc_names)
  set(vz_grpc_archives)
  foreach(name IN LISTS vz_grpc_names)
    if(name IN_LIST VZ_SHARED_SYSTEM_LIBS)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "VZ_ARCHIVE_${name}" var)
    find_library(${var} NAMES lib${name}.a REQUIRED NO_CACHE)
    list(APPEND vz_grpc_archives ${${var}})
  endforeach()
  # The shared libraries the archives use follow them on the command line as plain flags:
  # the linker drops a shared library that nothing before it needs (Debian's default
  # --as-needed), and the targets OpenSSL::SSL and ZLIB::ZLIB sit where another module
  # first named them, which may be before the archives.
  target_link_libraries(vz_grpc INTERFACE ${vz_grpc_archives} -lssl -lcrypto -lz
                                          OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

  find_library(VZ_ARCHIVE_yaml_cpp NAMES libyaml-cpp.a REQUIRED NO_CACHE)
  get_target_property(vz_yaml_includes yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
  if(vz_yaml_includes)
    target_include_directories(vz_yamlcpp SYSTEM INTERFACE ${vz_yaml_includes})
  endif()
  target_link_libraries(vz_yamlcpp INTERFACE ${VZ_ARCHIVE_yaml_cpp})

  # fmt's compiled part once (cmake/fmt_format.cc), not in every unit as its header-only
  # form would; fmt's headers are the system's.
  add_library(vz_fmt_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_format.cc)
  target_link_libraries(vz_fmt INTERFACE vz_fmt_compiled)
else()
  vz_pkg_config(vz_grpc_link_flags --libs)
  target_link_libraries(vz_grpc INTERFACE ${vz_grpc_link_flags})
  target_link_libraries(vz_yamlcpp INTERFACE yaml-cpp)
  target_link_libraries(vz_fmt INTERFACE fmt::fmt)
endif()

# vz_split_debug_info(<target>)
# Moves the DWARF debug information of an executable into <file>.debug beside it and
# links the two (gdb finds it there). The executable keeps its symbol table, which the
# FIPS self-check counts.
function(vz_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy is needed to split the debug information of ${target}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
