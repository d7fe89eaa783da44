// Changes of the way to a file as operators and deploy tools make them, for the tests of the
// schedule file's watch.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {

// Points the link at `where` (inside the folder) to `text` as `ln -sfn` does it: a new link
// renamed over the old one.
inline void pointLink(const TempDir& dir, const std::string& where, const std::string& text) {
    const std::string fresh = dir.file(where + ".new");
    ASSERT_EQ(symlink(text.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), dir.file(where).c_str()), 0);
}

// Renames a file or folder inside the folder, as `mv` does it.
inline void moveName(const TempDir& dir, const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(dir.file(from).c_str(), dir.file(to).c_str()), 0);
}

}  // namespace trevanik::testing
