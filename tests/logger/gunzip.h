// The text inside a gzip file, for the tests of the compressed log backups.
#pragma once

#include <zlib.h>

#include <filesystem>
#include <string>

namespace trevanik::testing {

inline std::string gunzip(const std::filesystem::path& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<not gzip>";
    std::string out;
    char buf[4096];
    for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
}

}  // namespace trevanik::testing
