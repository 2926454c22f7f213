# Every CTest case of the build has a tier label, and none is both unit and
# another tier:
#   cmake -DCTEST=ctest -DBUILD_DIR=build "-DTIERS=unit;x11;..." -P check_test_tiers.cmake
list(JOIN TIERS "|" all)
set(others ${TIERS})
list(REMOVE_ITEM others unit)
list(JOIN others "|" others)

function(cases_of out)
  execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N ${ARGN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ctest -N failed (${rc}):\n${text}")
  endif()
  string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" lines "${text}")
  string(REGEX MATCH "Total Tests: ([0-9]+)" total "${text}")
  if(NOT total)
    message(FATAL_ERROR "ctest -N gave no count:\n${text}")
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
  set(${out}_total ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

cases_of(every)
if(every_total EQUAL 0)
  message(FATAL_ERROR "no test found in ${BUILD_DIR}")
endif()
cases_of(unlabelled -LE "^(${all})$")
cases_of(mixed -L "^unit$" -L "^(${others})$")
if(unlabelled OR mixed)
  list(JOIN unlabelled "\n  " unlabelled)
  list(JOIN mixed "\n  " mixed)
  message(FATAL_ERROR "Of ${every_total} tests, without a tier (${TIERS}):\n  ${unlabelled}\n"
                      "unit and another tier:\n  ${mixed}")
endif()
message(STATUS "${every_total} tests, each with a tier")
