/* A file plug-in for the batch tests only, never installed: it loads files
 * named *.hang by never returning, as a loader stuck on a damaged file or a
 * dead network share would. */
#include <libgimp/gimp.h>
#include <unistd.h>

static void query(void)
{
  static const GimpParamDef args[] = {
    {GIMP_PDB_INT32, "run-mode", "The run mode"},
    {GIMP_PDB_STRING, "filename", "The name of the file to load"},
    {GIMP_PDB_STRING, "raw-filename", "The name entered"},
  };
  static const GimpParamDef results[] = {
    {GIMP_PDB_IMAGE, "image", "Output image"},
  };
  gimp_install_procedure("file-hang-load", "Loads nothing, ever", "For tests.",
                         "lumitone tests", "lumitone tests", "2026", "Never-ending file",
                         NULL, GIMP_PLUGIN, G_N_ELEMENTS(args), G_N_ELEMENTS(results),
                         args, results);
  gimp_register_load_handler("file-hang-load", "hang", "");
}

static void run(const gchar *name, gint nparams, const GimpParam *param, gint *nreturn_vals,
                GimpParam **return_vals)
{
  (void)name;
  (void)nparams;
  (void)param;
  (void)nreturn_vals;
  (void)return_vals;
  for (;;)
    pause();
}

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()
