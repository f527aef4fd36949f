// SPDX-License-Identifier: GPL-3.0-or-later
/* The loaders of test_loaders.c for GIMP 3, for the batch tests only, never
 * installed: *.hang never returns; *.fatal kills the GIMP that asked for it. */
#include <libgimp/gimp.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#define TEST_TYPE_LOADERS (test_loaders_get_type())
G_DECLARE_FINAL_TYPE(TestLoaders, test_loaders, TEST, LOADERS, GimpPlugIn)

struct _TestLoaders {
  // GObject casts between the instance and its parent by pointer, so the parent must stay the
  // first member.
  GimpPlugIn parent_instance;
};

G_DEFINE_TYPE(TestLoaders, test_loaders, GIMP_TYPE_PLUG_IN)

static GimpValueArray *run_load(GimpProcedure *procedure, GimpRunMode run_mode, GFile *file,
                                GimpMetadata *metadata, GimpMetadataLoadFlags *flags,
                                GimpProcedureConfig *config, gpointer data)
{
  (void)run_mode;
  (void)file;
  (void)metadata;
  (void)flags;
  (void)config;
  (void)data;
  // Both procedures share this callback, so the name picks the behaviour. The parent process is
  // the GIMP that started the plug-in, and SIGKILL can't be caught there.
  if (strcmp(gimp_procedure_get_name(procedure), "file-fatal-load") == 0)
    kill(getppid(), SIGKILL);
  // pause() returns once a signal handler has run, so the loop is what keeps the load from ever
  // finishing, after the kill too.
  for (;;)
    pause();
  return NULL;
}

static GList *query_procedures(GimpPlugIn *plug_in)
{
  (void)plug_in;
  // The caller frees the list and its strings, hence the copies of the literals.
  return g_list_append(g_list_append(NULL, g_strdup("file-hang-load")),
                       g_strdup("file-fatal-load"));
}

static GimpProcedure *create_procedure(GimpPlugIn *plug_in, const gchar *name)
{
  GimpProcedure *procedure =
      gimp_load_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN, run_load, NULL, NULL);
  gimp_procedure_set_documentation(procedure, "A loader that goes wrong", "For tests.", name);
  gimp_procedure_set_attribution(procedure, "lumitone tests", "lumitone tests", "2026");
  // Any name but file-fatal-load gets the hang extension, so a third loader needs its own case
  // here and in run_load().
  gimp_file_procedure_set_extensions(GIMP_FILE_PROCEDURE(procedure),
                                     strcmp(name, "file-fatal-load") == 0 ? "fatal" : "hang");
  return procedure;
}

static void test_loaders_class_init(TestLoadersClass *klass)
{
  GimpPlugInClass *plug_in_class = GIMP_PLUG_IN_CLASS(klass);
  plug_in_class->query_procedures = query_procedures;
  plug_in_class->create_procedure = create_procedure;
  // Without this method libgimp sets up no translations for the plug-in.
  plug_in_class->set_i18n = NULL;
}

static void test_loaders_init(TestLoaders *loaders) { (void)loaders; }

GIMP_MAIN(TEST_TYPE_LOADERS)
