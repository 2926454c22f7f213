# The recorder's folders include one way: the session runs the stages, and no
# stage folder includes the session's headers.
#   cmake -DRECORDER_DIR=src/recorder -P check_recorder_includes.cmake
cmake_minimum_required(VERSION 3.25)
set(stages capture compose encode mux audio threads)

if(NOT IS_DIRECTORY "${RECORDER_DIR}/session")
  message(FATAL_ERROR "no session folder in ${RECORDER_DIR}")
endif()
# A new folder is named here first, as a stage or not.
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${RECORDER_DIR}" "${RECORDER_DIR}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${RECORDER_DIR}/${entry}" AND NOT entry STREQUAL "session"
     AND NOT entry IN_LIST stages)
    message(FATAL_ERROR "${RECORDER_DIR}/${entry} is neither a stage (${stages}) nor session/")
  endif()
endforeach()

set(found "")
set(files 0)
foreach(stage IN LISTS stages)
  file(GLOB_RECURSE sources "${RECORDER_DIR}/${stage}/*.hpp" "${RECORDER_DIR}/${stage}/*.cpp"
       "${RECORDER_DIR}/${stage}/*.in")
  foreach(source IN LISTS sources)
    math(EXPR files "${files} + 1")
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]recorder/session/")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH name "${RECORDER_DIR}" "${source}")
      string(STRIP "${line}" line)
      list(APPEND found "${name}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(files EQUAL 0)
  message(FATAL_ERROR "no stage sources found in ${RECORDER_DIR}")
endif()
if(found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "stage folders include the session:\n  ${found}")
endif()
message(STATUS "${files} stage files, none includes recorder/session/")
