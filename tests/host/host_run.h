// Runs Script-Fu in a headless GIMP (gimp-console) that has the freshly
// built plug-in installed in a throwaway profile of its own, so that tests
// never see the user's profile and can run side by side.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A temporary folder for one test: `profile` is the GIMP2_DIRECTORY, with the
// plug-in under test at plug-ins/mean-hue-remap/; the rest is room for
// fixtures and outputs. Removed at the end unless the test failed, so the
// files behind a failure can be looked at.
struct HostDir {
    std::string path;
    std::string profile;

    HostDir();
    ~HostDir();
    HostDir(const HostDir &) = delete;
    HostDir &operator=(const HostDir &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }
};

// What one gimp-console session said.
struct HostRun {
    std::string log; // everything it printed, for failure messages
    int batch_succeeded = 0;
    int batch_failed = 0;
    // The ("KEY", "VALUE") pairs of harness.scm's (lumitone-say KEY VALUE), in order.
    std::vector<std::pair<std::string, std::string>> reports;
};

// Runs `program` as one batch command of one gimp-console session on dir's
// profile. The program may use everything harness.scm defines. A session
// costs a few seconds, so put all the cases of a test into one program.
HostRun run_host(const HostDir &dir, const std::string &program);

// The value of the first report with `key`, or "" (with a test failure).
std::string report(const HostRun &run, const std::string &key);

// A Scheme string literal that reads back as `text`, whatever it holds.
std::string scheme_string(const std::string &text);
