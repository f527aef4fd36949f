// SPDX-License-Identifier: GPL-3.0-or-later
#include "flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace gegl_engine {

std::vector<bool> flush_to_disk(const std::vector<std::string> &paths) {
    std::vector<int> files;
    for (const std::string &path : paths) files.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<bool> flushed;
    if (files.size() == 1) {
        flushed.push_back(files[0] >= 0 && fsync(files[0]) == 0);
    } else {
        // dev_t -> whether its syncfs() succeeded.
        std::vector<std::pair<dev_t, bool>> synced;
        for (int fd : files) {
            struct stat status;
            bool ok = fd >= 0 && fstat(fd, &status) == 0;
            if (ok) {
                auto found = synced.begin();
                while (found != synced.end() && found->first != status.st_dev) ++found;
                if (found == synced.end()) {
                    synced.emplace_back(status.st_dev, syncfs(fd) == 0);
                    found = synced.end() - 1;
                }
                ok = found->second;
            }
            // Written and waited for by the syncfs(); what is left is this
            // file's own write errors, which the file system's need not name.
            ok = ok && sync_file_range(fd, 0, 0,
                                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                           SYNC_FILE_RANGE_WAIT_AFTER) == 0;
            flushed.push_back(ok);
        }
    }
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i] >= 0 && close(files[i]) != 0) flushed[i] = false;
    return flushed;
}

}  // namespace gegl_engine
