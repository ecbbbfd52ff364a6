# Shared helpers for the subsystem folders.
#
# Texts that are shown, spoken or stored by the devices are GBK bytes. Source
# files keep them readable as UTF-8; a file whose first line contains
# "exec-charset: GBK" is compiled with -fexec-charset=GBK so its string
# literals come out as GBK.
function(jux_mark_gbk_sources)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    file(STRINGS "${abs}" first LIMIT_COUNT 1)
    # Only GCC converts the execution character set; clang builds (the
    # fuzzers) keep UTF-8 literals, which the fuzzed code never inspects.
    if(first MATCHES "exec-charset: GBK" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set_source_files_properties("${abs}" PROPERTIES COMPILE_OPTIONS "-fexec-charset=GBK")
    endif()
    # GBK sources are compiled on their own in batched (unity) builds with
    # every compiler, so that the batches, and any clash of file-local names,
    # are the same in the GCC and the clang builds.
    if(first MATCHES "exec-charset: GBK")
      set_source_files_properties("${abs}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Headers of a folder that no other folder may include (the folder's own
# tests may). Every folder is an include root for its dependents, so a header
# is private by this check, run when the build is configured: a violation
# stops the configuration with the file that includes it.
function(jux_private_headers folder)
  set(scan foundation camera lane server imageservice tools tests bench)
  foreach(top IN LISTS scan)
    if(top STREQUAL folder)
      continue()
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${top}/*.cpp" "${PROJECT_SOURCE_DIR}/${top}/*.h")
    foreach(f IN LISTS files)
      if(f MATCHES "^${PROJECT_SOURCE_DIR}/tests/${folder}/")
        continue()
      endif()
      file(STRINGS "${f}" includes REGEX "^#include \"")
      foreach(header IN LISTS ARGN)
        string(FIND "${includes}" "\"${header}\"" at)
        if(NOT at EQUAL -1)
          message(FATAL_ERROR "${f} includes ${header}, which is private to ${folder}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# jux_refuse_includes_of(DIR UPPER): the files of DIR (a library below the
# one in UPPER) may include no header that lives in UPPER itself. A lower
# library never sees the upper one's include root, so such an include could
# only work by a relative path or a copied search path; checked when the
# build is configured, a violation stops the configuration with the file.
function(jux_refuse_includes_of dir upper)
  get_filename_component(upper "${upper}" ABSOLUTE)
  file(GLOB upper_headers "${upper}/*.h")
  set(names "")
  foreach(h IN LISTS upper_headers)
    get_filename_component(n "${h}" NAME)
    list(APPEND names "${n}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
      get_filename_component(n "${CMAKE_MATCH_1}" NAME)
      list(FIND names "${n}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${f} includes ${n}, a header of ${upper}/: the dependency runs the other way")
      endif()
    endforeach()
  endforeach()
endfunction()

# jux_subsystem_library(NAME [EXCLUDE file...] [LINK lib...] [PRIVATE_HEADERS h...])
# One static library per subsystem folder, made of every .cpp in it. LINK
# names the libraries the folder depends on: only their headers are
# reachable from it.
function(jux_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LINK;PRIVATE_HEADERS" ${ARGN})
  if(ARG_PRIVATE_HEADERS)
    get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    jux_private_headers(${folder} ${ARG_PRIVATE_HEADERS})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(NOT srcs)
    # Nothing built here yet: keep the target so that dependents link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  jux_mark_gbk_sources(${srcs})
  add_library(${name} STATIC ${srcs})
  jux_unity(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# Libraries are compiled in batches of source files (one compiler run per
# batch), which saves the repeated parsing of the same system headers. A
# source whose file-local names clash with another's sets
# SKIP_UNITY_BUILD_INCLUSION; GBK sources (own compile options) stay alone.
function(jux_unity target)
  if(JUX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# Test programs: the test code itself is compiled without optimisation (the
# libraries under test keep the build's level, so what is tested is what
# ships), and GoogleTest's headers come precompiled once from
# jux_test_pch_host (tests/support) for every test source whose flags match.
function(jux_test_compile_settings target src)
  target_compile_options(${target} PRIVATE ${JUX_TEST_OPT})
  if(JUX_TEST_PCH AND TARGET jux_test_pch_host)
    target_precompile_headers(${target} REUSE_FROM jux_test_pch_host)
    file(STRINGS "${src}" first LIMIT_COUNT 1)
    if(first MATCHES "exec-charset: GBK")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()

# jux_tests(FOLDER LINK lib...): every *_test.cpp of a folder becomes its own
# test program, so one broken test file never hides the others.
function(jux_tests)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp")
  jux_mark_gbk_sources(${srcs} ${helpers})
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  # The folder's own helpers (*_support.cpp) are compiled once into a small
  # library of the folder, on top of the shared jux_test_support, rather
  # than into every test program.
  set(support jux_test_support)
  if(helpers)
    set(support "${folder}_test_support")
    add_library(${support} STATIC ${helpers})
    target_include_directories(${support} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${support} PUBLIC ${ARG_LINK} jux_test_support GTest::gtest GTest::gmock)
    target_compile_options(${support} PRIVATE ${JUX_TEST_OPT})
    target_compile_definitions(${support} PRIVATE
      JUX_BINARY_DIR="${PROJECT_BINARY_DIR}" JUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    set(target "${folder}_${stem}")
    add_executable(${target} ${src})
    target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${target} PRIVATE ${support} ${ARG_LINK} jux_test_support GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      JUX_BINARY_DIR="${PROJECT_BINARY_DIR}" JUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    jux_test_compile_settings(${target} ${src})
    # A test program that needs a fixed loopback address (the lane controller
    # always opens its camera at 127.0.0.1) names a lock in its first lines,
    # "ctest-resource-lock: NAME"; ctest never runs two holders at once.
    file(STRINGS "${src}" head LIMIT_COUNT 5)
    string(REGEX MATCH "ctest-resource-lock: ([A-Za-z0-9_.-]+)" lock "${head}")
    if(lock)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 RESOURCE_LOCK ${CMAKE_MATCH_1})
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endfunction()

# jux_benchmarks(LINK lib...): every *_bench.cpp becomes its own program.
function(jux_benchmarks)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp")
  jux_mark_gbk_sources(${srcs})
  foreach(src IN LISTS srcs)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} ${src})
    target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${stem} PRIVATE ${ARG_LINK} benchmark::benchmark)
  endforeach()
endfunction()
