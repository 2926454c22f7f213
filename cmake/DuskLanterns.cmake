# Helpers shared by every module of the tree.

# Asio and its coroutine support are heavy: only targets that use them say
# PCH_ASIO, and only their .cpp files include them.
set(DL_ASIO_PCH_HEADERS <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)

# g++ 12 takes coroutine frames freed by Asio for a mismatched delete, and a
# designated initializer that leaves members at their defaults for a missing one:
# both false alarms.
set(DL_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-unused-parameter
    -Wno-mismatched-new-delete -Wno-missing-field-initializers)
# Third-party headers come in as system headers (imported targets), so this
# holds for the project's own code only.
# Sanitizer code makes g++ 12 see uninitialised values and out-of-bounds
# subscripts that are not (the standard library's regex and function
# templates, a guarded digit buffer); the plain build keeps both warnings.
if(DL_SANITIZE)
  list(APPEND DL_WARNINGS -Wno-maybe-uninitialized -Wno-array-bounds)
endif()
if(DL_WARNINGS_AS_ERRORS)
  list(APPEND DL_WARNINGS -Werror)
endif()

# The Asio header is precompiled once, by dl_asio_pch, and every target that
# says PCH_ASIO reuses it. Its flags match theirs: the same warnings, Boost and
# the global options. For GCC, -fpch-preprocess lets ccache see the header.
add_library(dl_asio_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_pch.cpp)
target_compile_options(dl_asio_pch PRIVATE ${DL_WARNINGS})
target_link_libraries(dl_asio_pch PUBLIC Boost::headers Threads::Threads)
target_precompile_headers(dl_asio_pch PRIVATE ${DL_ASIO_PCH_HEADERS})
# GoogleTest builds the tests with -pthread (_REENTRANT), and GCC takes a
# header only when such macros agree: every user compiles with it.
target_compile_options(dl_asio_pch PUBLIC -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(dl_asio_pch PUBLIC -fpch-preprocess)
endif()

# dl_use_asio_pch(TARGET): TARGET's files start from the shared Asio header.
function(dl_use_asio_pch target)
  target_precompile_headers(${target} REUSE_FROM dl_asio_pch)
  target_link_libraries(${target} PRIVATE dl_asio_pch)
endfunction()

# dl_module(NAME SOURCES... [DEPS targets...] [PCH_ASIO])
# A static library named dl_<NAME> from the listed sources (or every .cpp in the
# current folder when none is listed), with the repository's src/ folder on the
# include path so that headers are included as "module/header.hpp".
function(dl_module name)
  cmake_parse_arguments(M "PCH_ASIO" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT M_SOURCES)
    # A module that has only headers so far.
    add_library(dl_${name} INTERFACE)
    target_include_directories(dl_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(dl_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(dl_${name} STATIC ${M_SOURCES})
  target_include_directories(dl_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(dl_${name} PRIVATE ${DL_WARNINGS})
  target_link_libraries(dl_${name} PUBLIC ${M_DEPS})
  if(M_PCH_ASIO)
    dl_use_asio_pch(dl_${name})
  endif()
endfunction()

# The tiers of the tests: every CTest case has one or more of these labels
# (the interface's have `ui`). `unit` is a case that needs none of the others:
# no shared real combat logs, no Xvfb, no PulseAudio, no EGL, under ~5 s.
set(DL_TEST_TIERS unit real-logs x11 pulse gpu slow)

# dl_test(NAME SOURCES... [DEPS targets...] [PCH_ASIO] [LOCK resource]
#         [LABELS tier...] [CASES tier regex [tier regex]...])
# One GoogleTest executable test_<NAME>; every test in it becomes a CTest case.
# LABELS are the tiers of all its cases (unit when not given); CASES adds a
# tier to the cases whose name (Suite.Case, or Prefix/Suite.Case/N) matches
# the regex. A case with any tier but unit is not unit.
function(dl_test name)
  cmake_parse_arguments(T "PCH_ASIO" "LOCK" "SOURCES;DEPS;LABELS;CASES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${DL_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # dl_test_processes: the executable's own process table (tests/support).
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} dl_test_processes GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    DL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    DL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(T_PCH_ASIO)
    dl_use_asio_pch(test_${name})
  endif()
  set(T_PROPERTIES ENVIRONMENT "DL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${T_PROPERTIES})

  # The cases are known only when ctest lists them, so their labels are set
  # by a script included after the discovered tests.
  foreach(tier IN LISTS T_LABELS)
    if(NOT tier IN_LIST DL_TEST_TIERS)
      message(FATAL_ERROR "dl_test(${name}): ${tier} is not a test tier (${DL_TEST_TIERS})")
    endif()
  endforeach()
  list(LENGTH T_CASES cases_length)
  math(EXPR odd "${cases_length} % 2")
  if(odd)
    message(FATAL_ERROR "dl_test(${name}): CASES takes pairs of a tier and a regex")
  endif()
  set(script "foreach(dl_case IN LISTS test_${name}_TESTS)\n  set(dl_labels ${T_LABELS})\n")
  while(T_CASES)
    list(POP_FRONT T_CASES tier regex)
    if(NOT tier IN_LIST DL_TEST_TIERS OR tier STREQUAL unit)
      message(FATAL_ERROR "dl_test(${name}): CASES ${tier} is not a tier other than unit")
    endif()
    string(APPEND script "  if(dl_case MATCHES [==[${regex}]==])\n    list(APPEND dl_labels ${tier})\n  endif()\n")
  endwhile()
  string(APPEND script
    "  list(REMOVE_DUPLICATES dl_labels)\n"
    "  list(LENGTH dl_labels dl_count)\n"
    "  if(dl_count GREATER 1)\n    list(REMOVE_ITEM dl_labels unit)\n  endif()\n"
    "  set_tests_properties(\"\${dl_case}\" PROPERTIES LABELS \"\${dl_labels}\")\n"
    "endforeach()\n")
  set(tiers_file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_tiers.cmake)
  file(CONFIGURE OUTPUT ${tiers_file} CONTENT "${script}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${tiers_file})
endfunction()
