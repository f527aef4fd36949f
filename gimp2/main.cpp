// SPDX-License-Identifier: GPL-3.0-or-later
// Process entry: libgimp's MAIN() hands PLUG_IN_INFO and the arguments to
// gimp_main (and defines WinMain as well on Windows).
#include "plugin.h"

MAIN()
