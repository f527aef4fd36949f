/*
 * Runs a Scheme program in a console session of GIMP and turns what it prints into counts and
 * key/value reports. HostDir first lays out a private folder with a profile and the plug-in in it.
 * run_host() then writes the program there, points the child's environment at that profile, waits
 * for it to exit and reads its output. Sanitizer reports are looked for last, in the same folder.
 * The folder goes away with the HostDir unless the test has failed.
 */
#include "host_run.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

int count_lines(const std::string &log, const std::string &line)
{
    int count = 0;
    // Counts each occurrence of the text, wherever it stands in a line, by searching again one
    // character after the last hit.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    return count;
}

// "script-fu-Warning: lumitone KEY VALUE" lines, from harness.scm's lumitone-say.
std::vector<std::pair<std::string, std::string>> parse_reports(const std::string &log)
{
    static const std::string prefix = "script-fu-Warning: lumitone ";
    std::vector<std::pair<std::string, std::string>> reports;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        // Only the first space splits, so a path with spaces stays whole in the value: "saved
        // /tmp/a b.pat;4;4;3" has the key "saved" and the rest as its value. A key alone gets an
        // empty value.
        const size_t space = rest.find(' ');
        if (space == std::string::npos)
            reports.emplace_back(rest, "");
        else
            reports.emplace_back(rest.substr(0, space), rest.substr(space + 1));
    }
    return reports;
}

void expect_no_sanitizer_report(const HostDir &dir)
{
    for (const auto &entry : fs::directory_iterator(dir.path)) {
        // rfind() from position 0 can match only at the start of the name. The sanitizers append
        // the process id to their log path, so the full name is not known beforehand.
        if (entry.path().filename().string().rfind("sanitizer.", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::stringstream report;
        report << in.rdbuf();
        ADD_FAILURE() << "the plug-in's sanitizer reported (" << entry.path() << "):\n"
                      << report.str();
    }
}

} // namespace

HostDir::HostDir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumitone-host-XXXXXX";
    // g_mkdtemp() replaces the X's in place, so `pattern` holds the real path afterwards. If it
    // fails, the constructor throws before there is anything to remove.
    if (!g_mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a folder like " + pattern);
    path = pattern;
    // file() builds on `path`, which must therefore be set first.
    profile = file("profile");

    // The data folders keep GIMP from warning about their absence.
    for (const char *sub : {"plug-ins/mean-hue-remap", "gradients", "brushes", "patterns",
                            "palettes", "fonts"})
        fs::create_directories(profile + "/" + sub);
    const std::string plugin = profile + "/plug-ins/mean-hue-remap/mean-hue-remap";
    // copy_file() does not create folders, so the loop above has to run first.
    fs::copy_file(LUMITONE_PLUGIN, plugin);
    fs::permissions(plugin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
}

HostDir::~HostDir()
{
    // Looks at the running test as a whole: a failure recorded anywhere in it so far keeps the
    // folder.
    if (::testing::Test::HasFailure()) {
        std::cerr << "host files kept in " << path << "\n";
        return;
    }
    // The error code keeps a failed removal from throwing out of the destructor, which would end
    // the test program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

HostRun run_host(const HostDir &dir, const std::string &program)
{
    const std::string program_file = dir.file("program.scm");
    // The harness is loaded first because the program uses its definitions.
    write_file(program_file,
               "(load " + scheme_string(LUMITONE_HARNESS) + ")\n" + program + "\n");

    const std::string command = "(load " + scheme_string(program_file) + ")";
    // The arguments reach the child without a shell, so only Scheme quoting matters. The second
    // batch command ends the session; without it the console would keep running and the spawn
    // below would not return.
    const char *argv[] = {LUMITONE_GIMP_CONSOLE, "-i", "-d", "-f", "-b", command.c_str(),
                          "-b", "(gimp-quit 0)", nullptr};

    // This is a copy of the environment, so the test process keeps its own. Each call may return a
    // new array, hence the reassignments.
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "GIMP2_DIRECTORY", dir.profile.c_str(), TRUE);
    // The log is read for English texts.
    env = g_environ_setenv(env, "LC_ALL", "C.UTF-8", TRUE);
    // gettext prefers LANGUAGE to LC_ALL, so it could still bring translated texts into the log.
    env = g_environ_unsetenv(env, "LANGUAGE");
    // A sanitizer build of the plug-in reports into files here, since GIMP
    // swallows its stderr and a report at exit would not fail the call.
    env = g_environ_setenv(env, "ASAN_OPTIONS", ("log_path=" + dir.file("sanitizer.asan")).c_str(),
                           TRUE);
    env = g_environ_setenv(env, "UBSAN_OPTIONS",
                           ("print_stacktrace=1:log_path=" + dir.file("sanitizer.ubsan")).c_str(),
                           TRUE);

    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    // Waits for the exit and collects stdout and stderr separately. The log joins them one after
    // the other, so lines are in order within each stream but not between the two.
    const gboolean spawned = g_spawn_sync(dir.path.c_str(), const_cast<gchar **>(argv), env,
                                          G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                                          &wait_status, &error);
    g_strfreev(env);

    HostRun run;
    // The caller gets zero counts and an empty log, so its own check for a successful batch fails
    // too.
    if (!spawned) {
        ADD_FAILURE() << "cannot start " << LUMITONE_GIMP_CONSOLE << ": " << error->message;
        g_error_free(error);
        return run;
    }
    // gimp-console exits with 0 whatever the batch did; its texts tell.
    run.log = std::string(out) + err;
    g_free(out);
    g_free(err);
    run.batch_succeeded = count_lines(run.log, "batch command executed successfully");
    run.batch_failed = count_lines(run.log, "batch command experienced an execution error");
    run.reports = parse_reports(run.log);
    // Has to come after the child's exit, as some sanitizer reports are written only then.
    expect_no_sanitizer_report(dir);
    return run;
}

std::string report(const HostRun &run, const std::string &key)
{
    for (const auto &[k, value] : run.reports)
        if (k == key)
            return value;
    ADD_FAILURE() << "no report " << key << " in:\n" << run.log;
    return "";
}

std::string scheme_string(const std::string &text)
{
    std::string literal = "\"";
    // Only quotes and backslashes are escaped: a"b\c becomes "a\"b\\c". Other characters, line
    // breaks included, go in unchanged.
    for (const char c : text) {
        if (c == '"' || c == '\\')
            literal += '\\';
        literal += c;
    }
    return literal + "\"";
}
