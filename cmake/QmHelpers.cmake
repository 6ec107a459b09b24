# Warnings are errors in our own code only. GCC 12 reports false "maybe-uninitialized" on
# std::optional at -O2, false "mismatched-new-delete" on Asio coroutine frames (their
# class operator new and delete both go through Asio's recycling allocator), and at -O3 (the
# Release build) false "restrict" overlaps inside std::string's operator+ and insert, so those
# stay off.
function(qm_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-unused-parameter>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-restrict>)
endfunction()

# qm_add_test(<name> SOURCES ... [LIBS ...]): one gtest executable, each case a CTest test.
function(qm_add_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  qm_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
