# SPDX-License-Identifier: GPL-3.0-or-later
# lumitone_python_test(NAME TEST unittest-name [LABELS label] [TIMEOUT seconds]
#                      [WORKING_DIRECTORY dir] [SHARDS count] [COST seconds]
#                      [ENVIRONMENT VAR=VALUE ...])
# One CTest test that runs `python3 -m unittest -v TEST` with what every
# Python test is given: the test support modules, the session layer and
# lumitone_batch on PYTHONPATH (imported like any package, no sys.path
# edits), no byte code in the source tree, the reference model, and a
# folder of the build for the GIMP profiles that sessions start from
# (lumitone_session.profile_template: the first start's queries of GIMP's
# own plug-ins made once per GIMP, not once per session).
# WORKING_DIRECTORY defaults to the calling folder. With SHARDS, a long class
# becomes that many tests NAME.1, NAME.2, ..., each running every COUNT-th
# of its test methods (tests/support/unittest_shard.py), so that `ctest -j`
# runs them side by side. COST, about the seconds a test takes, lets
# `ctest -j` start the long ones first in a tree that has not run its tests
# yet (later runs go by the times CTest recorded).
set(LUMITONE_PYTHONPATH
    "${PROJECT_SOURCE_DIR}/tests/support:${PROJECT_SOURCE_DIR}/session:${PROJECT_SOURCE_DIR}/batch")

function(lumitone_python_test name)
  cmake_parse_arguments(arg "" "TEST;LABELS;TIMEOUT;WORKING_DIRECTORY;SHARDS;COST" "ENVIRONMENT"
                        ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(arg_SHARDS)
    set(tests)
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      add_test(NAME ${name}.${number}
               COMMAND Python3::Interpreter -m unittest_shard ${arg_SHARDS} ${index} ${arg_TEST}
               WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
      list(APPEND tests ${name}.${number})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND Python3::Interpreter -m unittest -v ${arg_TEST}
             WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    set(tests ${name})
  endif()
  set(environment "PYTHONPATH=${LUMITONE_PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
                  "LUMITONE_PROFILE_CACHE=${PROJECT_BINARY_DIR}/gimp-profiles")
  if(TARGET reference-model)
    list(APPEND environment "LUMITONE_REFERENCE_MODEL=$<TARGET_FILE:reference-model>")
  endif()
  list(APPEND environment ${arg_ENVIRONMENT})
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${environment}")
  if(arg_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${arg_LABELS}")
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_COST)
    set_tests_properties(${tests} PROPERTIES COST ${arg_COST})
  endif()
endfunction()
