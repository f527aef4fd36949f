// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs flushed to disk before lumitone-batch is told they are written.
#pragma once

#include <string>
#include <vector>

namespace gegl_engine {

// fsync of finished outputs: one result each, false where it failed. Safe
// on any thread. Two or more are first written out together, by one
// syncfs() for each filesystem they are on: where ext4 has no journal, a new
// file's fsync also writes its folder and the next create in that folder
// waits for it, so one fsync after another costs several times what one
// write-out of them all does. The fsync of each that follows checks it, and
// reports the file's own write errors, which syncfs() need not.
std::vector<bool> flush_to_disk(const std::vector<std::string> &paths);

}  // namespace gegl_engine
