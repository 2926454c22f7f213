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

# dl_test(NAME SOURCES... [DEPS targets...] [PCH_ASIO] [LOCK resource])
# One GoogleTest executable test_<NAME>; every test in it becomes a CTest case.
function(dl_test name)
  cmake_parse_arguments(T "PCH_ASIO" "LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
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
endfunction()
