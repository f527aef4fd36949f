# SPDX-License-Identifier: GPL-3.0-or-later
# The test classes of tests/host/test_conversion.py, the one table of cases
# that every host runs (GIMP 2.10 in tests/host, GIMP 3 in tests/gimp3).
set(LUMITONE_SHARED_HOST_TESTS
  test_conversion.RgbLayers
  test_conversion.GrayLayers
  test_conversion.Refusals
  test_conversion.MasksAndChannels
  test_conversion.Precisions
  test_conversion.FloatSpecialValues
  test_conversion.Sizes
  test_conversion.Selections
  test_conversion.LayerOffsets)
