/*
 * Keeps a read-only map from slash-separated paths to file bytes, each with a quoted content tag
 * of FNV-1a hash and length. Lookups, folder checks and sub-trees are served from it. The map is
 * reached through a pointer, and sub builds a fresh tree from the entries below a folder.
 */
#include "backend/webserver/file_tree.h"

#include <cstdint>

#include <fmt/format.h>

namespace trevanik::webserver {

namespace {

std::string contentTag(std::string_view data) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // The tag is 16 hex digits of hash, a dash, then the length in hex; a 300-byte file ends in
    // "-12c".
    return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

}  // namespace

FileTree FileTree::fromEntries(const std::map<std::string, std::string_view>& files) {
    auto tree = std::make_shared<std::map<std::string, TreeFile, std::less<>>>();
    for (const auto& [path, data] : files) tree->emplace(path, TreeFile{data, contentTag(data)});
    FileTree t;
    t.files_ = std::move(tree);
    return t;
}

FileTree FileTree::embedded() {
    std::map<std::string, std::string_view> files;
    for (std::size_t i = 0; i < detail::kEmbeddedCount; ++i) {
        const auto& e = detail::kEmbeddedEntries[i];
        // Each entry's bytes run from begin up to, but not including, end.
        files.emplace(e.path, std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin)));
    }
    return fromEntries(files);
}

Result<FileTree> FileTree::sub(std::string_view dir) const {
    // "img" is accepted, but "img/" and "/img" are not, nor is a name with no files below it.
    if (dir.empty() || dir.front() == '/' || dir.back() == '/' || !isDir(dir)) {
        return Error(fmt::format("sub {}: invalid name or no such folder", dir));
    }
    const std::string prefix = std::string(dir) + "/";
    std::map<std::string, std::string_view> below;
    // Keys with the prefix are contiguous in the ordered map, so "img/a.png" becomes "a.png", and
    // the scan stops before "imgx".
    for (auto it = files_->lower_bound(prefix);
         it != files_->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        below.emplace(it->first.substr(prefix.size()), it->second.data);
    }
    return fromEntries(below);
}

const TreeFile* FileTree::file(std::string_view path) const {
    // A tree with no map answers every lookup with nullptr.
    if (!files_) return nullptr;
    auto it = files_->find(path);
    return it == files_->end() ? nullptr : &it->second;
}

bool FileTree::isDir(std::string_view path) const {
    if (!files_) return false;
    // The empty path is the root, a folder whenever any file exists.
    if (path.empty()) return !files_->empty();
    const std::string prefix = std::string(path) + "/";
    auto it = files_->lower_bound(prefix);
    // A folder exists only as the prefix of some file path, so empty folders cannot be
    // represented.
    return it != files_->end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace trevanik::webserver
