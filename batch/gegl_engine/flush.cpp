// SPDX-License-Identifier: GPL-3.0-or-later
#include "flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace gegl_engine {

std::vector<bool> flush_to_disk(const std::vector<std::string> &paths) {
    std::vector<int> files;
    for (const std::string &path : paths) files.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (files.size() > 1) {
        std::vector<dev_t> written;
        for (int fd : files) {
            struct stat status;
            if (fd < 0 || fstat(fd, &status) != 0 ||
                std::find(written.begin(), written.end(), status.st_dev) != written.end())
                continue;
            written.push_back(status.st_dev);
            syncfs(fd);  // its result need not be the files': the fsyncs check them
        }
    }
    std::vector<bool> flushed;
    for (int fd : files) {
        bool ok = fd >= 0 && fsync(fd) == 0;
        flushed.push_back(fd >= 0 && close(fd) == 0 && ok);
    }
    return flushed;
}

}  // namespace gegl_engine
