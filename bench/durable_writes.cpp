// SPDX-License-Identifier: GPL-3.0-or-later
// What the GEGL engine's guarantee costs on a disk, with no image work and
// no Python: THREADS writers each create their share of FILES files of BYTES
// bytes under a temporary name in FOLDER and flush them as
// lumitone-gegl-worker does (up to 8 at a time, flush_to_disk), and one
// thread renames each into place as lumitone-batch does, flushing the folder
// at most every 0.1 s and at the end. --no-flush leaves every flush out.
// Prints the wall seconds.
//
//   durable_writes FOLDER FILES THREADS BYTES [--no-flush]
#include "flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// As the worker's Replies::FLUSH_AT.
constexpr size_t FLUSH_AT = 8;

struct Handover {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> written;  // temporary names, flushed
    int writers = 0;
};

std::string temporary(const std::string &folder, int i) {
    return folder + "/.durable-" + std::to_string(i) + ".part";
}

bool write_file(const std::string &path, const std::vector<char> &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return close(fd) == 0 && ok;
}

bool flush_folder(int folder) { return fsync(folder) == 0; }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--no-flush")) {
        std::fprintf(stderr, "usage: durable_writes FOLDER FILES THREADS BYTES [--no-flush]\n");
        return 2;
    }
    std::string folder = argv[1];
    int files = std::atoi(argv[2]), threads = std::atoi(argv[3]);
    std::vector<char> bytes(size_t(std::atol(argv[4])), 'x');
    bool flush = argc == 5;
    if (files < 1 || threads < 1) return 2;
    mkdir(folder.c_str(), 0755);
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        std::perror(folder.c_str());
        return 1;
    }
    Handover handover;
    handover.writers = threads;
    bool failed = false;
    Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (int k = 0; k < threads; ++k)
        writers.emplace_back([&, k] {
            std::vector<std::string> batch;
            for (int i = k; i < files; i += threads) {
                batch.push_back(temporary(folder, i));
                if (!write_file(batch.back(), bytes)) failed = true;
                if (batch.size() < FLUSH_AT && i + threads < files) continue;
                if (flush)
                    for (bool ok : gegl_engine::flush_to_disk(batch))
                        if (!ok) failed = true;
                std::lock_guard<std::mutex> lock(handover.mutex);
                for (std::string &name : batch) handover.written.push_back(std::move(name));
                handover.wake.notify_one();
                batch.clear();
            }
            std::lock_guard<std::mutex> lock(handover.mutex);
            --handover.writers;
            handover.wake.notify_one();
        });
    Clock::time_point flushed = start;
    int renamed = 0;
    {
        std::unique_lock<std::mutex> lock(handover.mutex);
        for (;;) {
            handover.wake.wait(lock, [&] { return !handover.written.empty() || !handover.writers; });
            if (handover.written.empty()) break;
            std::string name = std::move(handover.written.front());
            handover.written.pop_front();
            lock.unlock();
            std::string target = name.substr(0, name.size() - 5) + ".png";
            if (rename(name.c_str(), target.c_str()) != 0) failed = true;
            ++renamed;
            if (flush && Clock::now() - flushed >= std::chrono::milliseconds(100)) {
                if (!flush_folder(folder_fd)) failed = true;
                flushed = Clock::now();
            }
            lock.lock();
        }
    }
    for (std::thread &writer : writers) writer.join();
    if (flush && !flush_folder(folder_fd)) failed = true;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(folder_fd);
    if (failed || renamed != files) {
        std::fprintf(stderr, "durable_writes: a write, flush or rename failed in %s\n",
                     folder.c_str());
        return 1;
    }
    std::printf("%.4f\n", seconds);
    return 0;
}
