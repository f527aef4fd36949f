// SPDX-License-Identifier: GPL-3.0-or-later
// Built into the worker only with LUMITONE_SANITIZE. GEGL, babl and GLib
// keep their type system, modules and caches until the process ends, so
// LeakSanitizer would report them at every exit; what a file allocates is
// owned per file, and its growth over many files is what batch_bench's
// memory figure watches.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
