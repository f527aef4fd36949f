// SPDX-License-Identifier: GPL-3.0-or-later
/* File plug-ins for the batch tests only, never installed: loaders that go
 * wrong the ways that a command over GIMP must survive. *.hang never
 * returns, as a loader stuck on a damaged file or a dead network share
 * would; *.fatal kills the GIMP that asked for it, as a crash of GIMP itself
 * in the middle of a file would. */
#include <libgimp/gimp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void install_loader(const gchar *name, const gchar *extension)
{
  static const GimpParamDef args[] = {
    {GIMP_PDB_INT32, "run-mode", "The run mode"},
    {GIMP_PDB_STRING, "filename", "The name of the file to load"},
    {GIMP_PDB_STRING, "raw-filename", "The name entered"},
  };
  static const GimpParamDef results[] = {
    {GIMP_PDB_IMAGE, "image", "Output image"},
  };
  gimp_install_procedure(name, "A loader that goes wrong", "For tests.", "lumitone tests",
                         "lumitone tests", "2026", extension, NULL, GIMP_PLUGIN,
                         G_N_ELEMENTS(args), G_N_ELEMENTS(results), args, results);
  gimp_register_load_handler(name, extension, "");
}

static void query(void)
{
  install_loader("file-hang-load", "hang");
  install_loader("file-fatal-load", "fatal");
}

static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals,
                GimpParam **return_vals)
{
  (void)nparams;
  (void)param;
  (void)nreturn_vals;
  (void)return_vals;
  if (strcmp(name, "file-fatal-load") == 0)
    kill(getppid(), SIGKILL);
  for (;;)
    pause();
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
