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

# Test programs. Every *_test.cpp of a folder goes into one test program of
# the folder (GBK sources into a second one, compiled with their execution
# character set), compiled in batches of sources (JUX_TEST_UNITY): the
# GoogleTest and standard-library templates the files share are then
# instantiated and compiled once per batch instead of once per file, which
# is most of a test file's compile time. The test code itself is compiled
# without optimisation (the libraries under test keep the build's level, so
# what is tested is what ships), with GoogleTest's headers precompiled once
# (jux_test_pch_host) where the flags match. ctest still runs every test in
# a process of its own, so one file's tests never share state with another's.
#
# File-local names of the files of one batch share a translation unit: a
# clash is a compile error, fixed by renaming (or, for a file that cannot
# share, the line "test-unity: alone" in its first five lines).
function(jux_test_program target)
  cmake_parse_arguments(ARG "GBK" "SUPPORT" "SOURCES;LINK;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_SUPPORT} ${ARG_LINK} jux_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    JUX_BINARY_DIR="${PROJECT_BINARY_DIR}" JUX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(${target} PRIVATE ${JUX_TEST_OPT})
  if(ARG_GBK)
    # Only GCC converts the execution character set (see jux_mark_gbk_sources).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -fexec-charset=GBK)
    endif()
  elseif(JUX_TEST_PCH AND TARGET jux_test_pch_host)
    target_precompile_headers(${target} REUSE_FROM jux_test_pch_host)
  endif()
  if(JUX_TEST_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${JUX_TEST_UNITY_BATCH})
  endif()
  # A test file that needs a fixed loopback address (the lane controller
  # always opens its camera at 127.0.0.1) names a lock in its first lines,
  # "ctest-resource-lock: NAME". Where namespaces can be made, every test of
  # the program runs in a network namespace of its own and needs no lock;
  # elsewhere ctest never runs two tests of holding programs at once.
  set(lock "")
  foreach(src IN LISTS ARG_SOURCES)
    file(STRINGS "${src}" head LIMIT_COUNT 5)
    if(head MATCHES "ctest-resource-lock: ([A-Za-z0-9_.-]+)")
      set(lock "${CMAKE_MATCH_1}")
    else()
      # Further down it would be ignored and the tests would share the
      # machine's namespace (and its fixed ports) with everything else.
      file(STRINGS "${src}" late REGEX "ctest-resource-lock:")
      if(late)
        message(FATAL_ERROR "${src}: \"ctest-resource-lock:\" must stand in the file's first five lines")
      endif()
    endif()
    if(head MATCHES "test-unity: alone")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set(props TIMEOUT 120)
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(lock AND JUX_TEST_OWN_NETNS)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_BINARY_DIR}/tests/support/jux_netns_run")
    add_dependencies(${target} jux_netns_run)
  elseif(lock)
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# jux_tests(LINK lib... [ENVIRONMENT VAR=value...]): the folder's test
# programs, <folder>_tests and (for GBK sources) <folder>_gbk_tests.
function(jux_tests)
  cmake_parse_arguments(ARG "" "" "LINK;ENVIRONMENT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp")
  jux_mark_gbk_sources(${helpers})
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  # The folder's own helpers (*_support.cpp) are compiled once into a small
  # library of the folder, on top of the shared jux_test_support.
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
  set(plain "")
  set(gbk "")
  foreach(src IN LISTS srcs)
    file(STRINGS "${src}" first LIMIT_COUNT 1)
    if(first MATCHES "exec-charset: GBK")
      list(APPEND gbk "${src}")
    else()
      list(APPEND plain "${src}")
    endif()
  endforeach()
  if(plain)
    jux_test_program(${folder}_tests SOURCES ${plain} SUPPORT ${support} LINK ${ARG_LINK} ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  if(gbk)
    jux_test_program(${folder}_gbk_tests GBK SOURCES ${gbk} SUPPORT ${support} LINK ${ARG_LINK} ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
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
