# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DDEB_DIR=... -DCPACK=... -DCONFIG=... -P build_deb.cmake
# A fresh folder each time, so that exactly one .deb is there to check.
file(REMOVE_RECURSE "${DEB_DIR}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${DEB_DIR}" --config "${CONFIG}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed: ${result}")
endif()
