// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs flushed to disk before lumitone-batch is told they are written.
#pragma once

#include <string>
#include <vector>

namespace gegl_engine {

// Finished outputs made durable: one result each, false where it failed.
// Safe on any thread. One is fsync()ed. Two or more are written out together
// by one syncfs() for each filesystem they are on, which on Linux waits for
// the writes as an fsync() of every file there would: where ext4 has no
// journal, a new file's fsync() also writes its folder, and the next create
// in that folder waits for it, so one fsync() after another cost several
// times what one write-out of them all does. A file counts as flushed when
// its filesystem's syncfs() succeeded and sync_file_range() then reports no
// write error of the file's own, which the syncfs() of a filesystem that
// other programs write too may have reported to one of them instead.
std::vector<bool> flush_to_disk(const std::vector<std::string> &paths);

}  // namespace gegl_engine
