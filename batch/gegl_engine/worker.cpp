// SPDX-License-Identifier: GPL-3.0-or-later
// lumitone-gegl-worker: lumitone-batch's engine without GIMP. One file per
// request line on standard input, one reply line each on standard output
// (batch/lumitone_batch/request.py has the format); GEGL is started once, by
// the first file that needs it (convert.h). What the libraries print goes to
// standard error, the worker's log.
//
//   lumitone-gegl-worker [--module-dir DIR] [--gegl-dir DIR] [--threads N]
//                        [--cache-mib N] [--deflate-threads N]
//   lumitone-gegl-worker --tiff-export | --gimp-export
//
// --module-dir holds the filter's operation module, loaded when GEGL does
// not find it by itself; --gegl-dir is GEGL's own module folder, loaded
// whole when GEGL was started on fewer modules (GEGL_PATH) than hold the
// operations the worker uses; N threads and a tile cache of N MiB for
// GEGL; up to N threads deflating a large PNG's strips (default: GEGL's).
// --tiff-export prints whose TIFF export it writes (GIMP's major.minor, an
// empty line for none), --gimp-export whose exports it writes of every
// format, without starting GEGL.
//
// lumitone-batch may send the next request before the reply to the last
// one: a finished output is flushed to disk on a thread of its own while
// the next file is converted, and its reply goes out once it is on disk.
// Replies keep the order of the requests.
#include "convert.h"
#include "flush.h"
#include "request.h"
#include "tiff_convert.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

bool send(const std::string &line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
}

// A reply waiting for its output to reach the disk ("" for none).
struct Pending {
    std::string reply;
    long id = 0;
    std::string output;
};

// The thread that flushes outputs and sends the replies, in order. Outputs
// are flushed several at a time (flush_to_disk): the flush waits until
// FLUSH_AT outputs wait, the converter has no request left, or the oldest
// has waited FLUSH_AFTER, which bounds what a reply waits for the files
// converted after it.
class Replies {
  public:
    static constexpr size_t FLUSH_AT = 8;
    static constexpr std::chrono::milliseconds FLUSH_AFTER{20};

    Replies() : thread_([this] { run(); }) {}
    ~Replies() { finish(); }

    // False once lumitone-batch has gone away.
    bool add(Pending pending) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) oldest_ = std::chrono::steady_clock::now();
        queue_.push_back(std::move(pending));
        // The first starts the clock of FLUSH_AFTER.
        if (queue_.size() == 1 || queue_.size() >= FLUSH_AT) wake_.notify_one();
        return !gone_;
    }

    // The converter waits for a request (true) or has one (false).
    void idle(bool idle) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = idle;
        if (idle) wake_.notify_one();
    }

    // Every reply sent; false if lumitone-batch went away.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return !gone_;
    }

  private:
    bool due() const {
        return !queue_.empty() &&
               (closing_ || idle_ || queue_.size() >= FLUSH_AT ||
                std::chrono::steady_clock::now() >= oldest_ + FLUSH_AFTER);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (!due() && !(closing_ && queue_.empty())) {
                if (queue_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, oldest_ + FLUSH_AFTER);
            }
            if (queue_.empty()) return;
            std::deque<Pending> batch;
            batch.swap(queue_);
            bool gone = gone_;
            lock.unlock();
            std::vector<std::string> outputs;
            for (const Pending &pending : batch)
                if (!pending.output.empty()) outputs.push_back(pending.output);
            std::vector<bool> flushed = gegl_engine::flush_to_disk(outputs);
            size_t next = 0;
            for (Pending &pending : batch) {
                if (!pending.output.empty())
                    pending.reply = flushed[next++] ? gegl_engine::ok_reply(pending.id)
                                                    : gegl_engine::error_reply(
                                                          pending.id, gegl_engine::NOT_ON_DISK);
                gone = gone || !send(pending.reply);
            }
            lock.lock();
            if (gone) gone_ = true;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    std::chrono::steady_clock::time_point oldest_;
    bool idle_ = false;
    bool closing_ = false;
    bool gone_ = false;
    std::thread thread_;
};

// Standard input's request lines, read straight from its descriptor so that
// whether one waits is known (stdio's buffer would hide it).
class Requests {
  public:
    // Whether a whole line is here or in the pipe, without waiting.
    bool waiting() {
        if (buffer_.find('\n', start_) != std::string::npos) return true;
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        return poll(&input, 1, 0) > 0;
    }

    // The next line, without its newline; false at the end of the input.
    bool next(std::string &line) {
        for (;;) {
            size_t end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                line.assign(buffer_, start_, end - start_);
                start_ = end + 1;
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (buffer_.empty()) return false;
                line.swap(buffer_);  // a last line without its newline
                buffer_.clear();
                return true;
            }
            buffer_.append(chunk, size_t(got));
        }
    }

  private:
    std::string buffer_;
    size_t start_ = 0;
};

int usage() {
    std::fprintf(stderr,
                 "usage: lumitone-gegl-worker [--module-dir DIR] [--gegl-dir DIR] [--threads N]"
                 " [--cache-mib N] [--deflate-threads N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--tiff-export") {
        std::printf("%s\n", gegl_engine::tiff_export());
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--gimp-export") {
        std::printf("%s\n", LUMITONE_GIMP_EXPORT);
        return 0;
    }
    std::string module_dir, gegl_dir;
    long threads = 1, cache_mib = 0, deflate_threads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        char *end = nullptr;
        if (arg == "--module-dir") {
            module_dir = argv[++i];
        } else if (arg == "--gegl-dir") {
            gegl_dir = argv[++i];
        } else if (arg == "--threads") {
            threads = std::strtol(argv[++i], &end, 10);
            if (*end || threads < 1) return usage();
        } else if (arg == "--deflate-threads") {
            deflate_threads = std::strtol(argv[++i], &end, 10);
            if (*end || deflate_threads < 1) return usage();
        } else if (arg == "--cache-mib") {
            cache_mib = std::strtol(argv[++i], &end, 10);
            if (*end || cache_mib < 0) return usage();
        } else {
            return usage();
        }
    }
    gegl_engine::set_deflate_threads(static_cast<int>(deflate_threads ? deflate_threads : threads));
    gegl_engine::prepare(gegl_engine::GeglSetup{module_dir, gegl_dir, static_cast<int>(threads),
                                                cache_mib});
    int status = 0;
    if (send("(ready)\n")) {
        Replies replies;
        Requests requests;
        std::string line;
        for (;;) {
            bool waiting = requests.waiting();
            if (!waiting) replies.idle(true);
            bool got = requests.next(line);
            if (!waiting) replies.idle(false);
            if (!got) break;
            std::optional<gegl_engine::Request> request = gegl_engine::parse_request(line);
            if (!request) {
                std::fprintf(stderr, "lumitone-gegl-worker: not a request: %.200s\n", line.c_str());
                status = 2;
                break;
            }
            gegl_engine::Outcome outcome = gegl_engine::convert(*request);
            Pending pending;
            pending.id = request->id;
            if (outcome.ok)
                pending.output = request->output;
            else
                pending.reply =
                    gegl_engine::error_reply(request->id, outcome.error, outcome.hand_back);
            if (!replies.add(std::move(pending))) break;  // lumitone-batch went away
        }
        replies.finish();
    }
    gegl_engine::stop_gegl();
    return status;
}
