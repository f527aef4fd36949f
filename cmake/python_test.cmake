# lumitone_python_test(NAME TEST unittest-name [LABELS label] [TIMEOUT seconds]
#                      [WORKING_DIRECTORY dir] [ENVIRONMENT VAR=VALUE ...])
# One CTest test that runs `python3 -m unittest -v TEST` with what every
# Python test is given: the test support modules, the session layer and
# lumitone_batch on PYTHONPATH (imported like any package, no sys.path
# edits), no byte code in the source tree, and the reference model.
# WORKING_DIRECTORY defaults to the calling folder.
set(LUMITONE_PYTHONPATH
    "${PROJECT_SOURCE_DIR}/tests/support:${PROJECT_SOURCE_DIR}/session:${PROJECT_SOURCE_DIR}/batch")

function(lumitone_python_test name)
  cmake_parse_arguments(arg "" "TEST;LABELS;TIMEOUT;WORKING_DIRECTORY" "ENVIRONMENT" ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${name} COMMAND Python3::Interpreter -m unittest -v ${arg_TEST}
           WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
  set(environment "PYTHONPATH=${LUMITONE_PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1)
  if(TARGET reference-model)
    list(APPEND environment "LUMITONE_REFERENCE_MODEL=$<TARGET_FILE:reference-model>")
  endif()
  list(APPEND environment ${arg_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  if(arg_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()
