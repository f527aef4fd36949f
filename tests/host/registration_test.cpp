#include "host_run.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(HostRegistration, ProcedureParametersAndMenuEntry)
{
    HostDir dir;
    const HostRun run = run_host(dir, "(lumitone-describe \"mean-hue-remap\" \"Mean Hue Remap\")\n"
                                      "(lumitone-say \"exists\" (lumitone->string (list\n"
                                      "  (car (gimp-procedural-db-proc-exists \"mean_hue_remap\"))\n"
                                      "  (car (gimp-procedural-db-proc-exists \"mean-hue-remap\")))))");
    ASSERT_EQ(run.batch_succeeded, 1) << run.log;

    std::map<std::string, std::string> reported(run.reports.begin(), run.reports.end());
    // The host lists parameters as "TYPE;NAME;DESCRIPTION" and spells
    // names with dashes; the type numbers are GIMP_PDB_INT32, _IMAGE and
    // _DRAWABLE, the procedure type 1 is GIMP_PLUGIN.
    const std::map<std::string, std::string> expected = {
        {"blurb", "lumitone"},
        {"help", "Help"},
        {"author", "lumitone contributors"},
        {"copyright", "lumitone contributors"},
        {"date", "2000-2004"},
        {"type", "1"},
        {"params", "3"},
        {"return-values", "0"},
        {"param0", "0;run-mode;Interactive, non-interactive"},
        {"param1", "13;image;Input image"},
        {"param2", "16;drawable;Input drawable"},
        {"plug-ins", "1"},
        {"menu-path", "<Image>/Filters/Colors/lumitone/Mean Hue Remap"},
        {"image-types", "RGB*, GRAY*, INDEXED*"},
        // The binary under test, not one installed elsewhere on the machine.
        {"location", dir.profile + "/plug-ins/mean-hue-remap/mean-hue-remap"},
        {"procedure", "mean-hue-remap"},
        {"exists", "1;1"},
    };
    EXPECT_EQ(reported, expected) << run.log;
}

} // namespace
