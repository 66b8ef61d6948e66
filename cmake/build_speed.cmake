# Compiler cache and precompiled headers: the same build in less CPU time.

# ccache, where installed. Paths are hashed relative to the checkout and the
# build directory is left out of the hash, so another clone of the same
# sources (a second work tree, a CI run) reuses what was compiled before.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(KR_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${KR_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KR_COMPILER_LAUNCHER})
  # A precompiled header without its build time in it can come from the cache.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()

# LLVM's linker, where installed: links in less than half the time of the
# system's, and a test executable is linked for every test.
find_program(KR_LLD_PROGRAM NAMES ld.lld-19 ld.lld)
if(KR_LLD_PROGRAM AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_link_options("--ld-path=${KR_LLD_PROGRAM}")
endif()

# The headers nearly every unit includes: the standard library, Qt Core,
# QCoro and nlohmann/json (through core/json.h).
set(KR_PRECOMPILED_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <set> <string> <string_view>
  <vector> <QByteArray> <QCoroTask> <QObject> <QPointer> <QString> <QTimer>
  <nlohmann/json.hpp>)
set(KR_TEST_PRECOMPILED_HEADERS ${KR_PRECOMPILED_HEADERS} <QSignalSpy> <QTest>)

option(KR_PRECOMPILE_HEADERS "Precompile the headers nearly every unit includes" ON)

# Gives TARGET the precompiled headers.
function(kr_precompile_headers target)
  if(KR_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Lets TARGET use the precompiled headers that DONOR built; both must be
# compiled with the same flags and definitions.
function(kr_reuse_precompiled_headers target donor)
  if(KR_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
