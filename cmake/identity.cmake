# SPDX-License-Identifier: GPL-3.0-or-later
# The filter's names, from identity.txt at the top of the tree (the one
# place they are said): a variable LUMITONE_<KEY> for each, and the target
# lumitone_identity, whose header lumitone_identity.h defines them for C and
# C++ as LUMITONE_<KEY> string literals.
set(identity_file ${PROJECT_SOURCE_DIR}/identity.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${identity_file})
file(STRINGS ${identity_file} identity_lines REGEX "^[a-z_]+ *=")
set(identity_defines "")
foreach(line IN LISTS identity_lines)
  string(REGEX MATCH "^([a-z_]+) *= *(.*)$" _ "${line}")
  string(TOUPPER "LUMITONE_${CMAKE_MATCH_1}" name)
  set(${name} "${CMAKE_MATCH_2}")
  string(APPEND identity_defines "#define ${name} \"${CMAKE_MATCH_2}\"\n")
endforeach()
# Rewritten only when it changes, so that a new configure rebuilds nothing.
file(WRITE ${PROJECT_BINARY_DIR}/identity/lumitone_identity.h.new
     "// Made by cmake/identity.cmake from ${identity_file}.\n#pragma once\n\n${identity_defines}")
configure_file(${PROJECT_BINARY_DIR}/identity/lumitone_identity.h.new
               ${PROJECT_BINARY_DIR}/identity/lumitone_identity.h COPYONLY)
add_library(lumitone_identity INTERFACE)
target_include_directories(lumitone_identity INTERFACE ${PROJECT_BINARY_DIR}/identity)
