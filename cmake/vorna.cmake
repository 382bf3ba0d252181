# Helpers shared by every module directory.
#
#   vorna_module(<name> SOURCES a.cc ... DEPS vorna::base fmt::fmt ...)
#       a static library vorna_<name> (alias vorna::<name>); includes are written from the
#       repository root ("pkg/base/error.h").
#   vorna_test(<name> SOURCES a_test.cc ... DEPS vorna::<name> ...)
#       a GoogleTest executable registered with CTest under <name>.
#   vorna_fuzz(<name> SOURCES f.cc DEPS ... CORPUS dir)
#       with VORNA_FUZZ a libFuzzer binary; otherwise a replay binary that runs the corpus and a
#       bounded number of deterministic mutations of it, registered with CTest.

# Designated initializers that leave fields at their defaults are idiomatic here.
# GCC 12 pairs Boost.Asio's coroutine frame allocator (aligned_alloc behind a class operator
# new/delete) wrongly once inlining is on, and reports -Wmismatched-new-delete in optimised builds.
set(VORNA_COMMON_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(VORNA_WERROR)
  list(APPEND VORNA_COMMON_WARNINGS -Werror)
endif()

add_library(vorna_build_flags INTERFACE)
target_compile_options(vorna_build_flags INTERFACE ${VORNA_COMMON_WARNINGS})
target_include_directories(vorna_build_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(vorna_build_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(VORNA_SANITIZE)
  # -g1 keeps functions and line tables, all a sanitizer report prints, and costs a fifth less
  # compile time than full debug information; it comes after the build type's -g, so it wins.
  target_compile_options(vorna_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  target_link_options(vorna_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VORNA_TSAN)
  # libstdc++ uses atomic_thread_fence, which GCC warns about under TSan (-Wtsan).
  target_compile_options(vorna_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(vorna_build_flags INTERFACE -fsanitize=thread)
endif()
if(VORNA_FUZZ)
  target_compile_options(vorna_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(vorna_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# mold links our many test executables several times faster than ld.bfd, sanitizers included.
option(VORNA_MOLD "Link with mold when it is installed" ON)
if(VORNA_MOLD)
  find_program(VORNA_MOLD_PROGRAM mold)
  if(VORNA_MOLD_PROGRAM)
    target_link_options(vorna_build_flags INTERFACE -fuse-ld=mold)
  endif()
endif()

function(vorna_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorna_${name} STATIC ${M_SOURCES})
  add_library(vorna::${name} ALIAS vorna_${name})
  target_link_libraries(vorna_${name} PUBLIC vorna_build_flags ${M_DEPS})
endfunction()

function(vorna_test name)
  if(NOT VORNA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vorna_build_flags ${T_DEPS} GTest::gmock GTest::gtest_main)
  if(VORNA_SANITIZE)
    # The code under test keeps its optimisation; the test bodies themselves (gtest macros, thin
    # calls) compile in half the time unoptimised and stay fully instrumented.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

function(vorna_fuzz name)
  if(NOT VORNA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE vorna_build_flags ${F_DEPS})
  if(VORNA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE vorna_fuzz_replay)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
