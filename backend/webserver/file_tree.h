// A read-only tree of files compiled into the program (the browser console and its libraries).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trevanik::webserver {

namespace detail {
struct EmbeddedEntry {
    const char* path;
    const char* begin;
    const char* end;
};
extern const EmbeddedEntry kEmbeddedEntries[];
extern const std::size_t kEmbeddedCount;
}  // namespace detail

struct TreeFile {
    std::string_view data;
    std::string etag;  // strong validator derived from the content, quoted
};

class FileTree {
  public:
    FileTree() = default;
    // Paths are slash-separated and relative ("frontend/public/index.html").
    static FileTree fromEntries(const std::map<std::string, std::string_view>& files);

    // Everything compiled into this program, rooted at the repository's top folder.
    static FileTree embedded();

    // The tree below one folder, as its own root; fails when no file lies below it.
    Result<FileTree> sub(std::string_view dir) const;

    // The file at a clean relative path, or none.
    const TreeFile* file(std::string_view path) const;
    // Whether the path (empty = the root) is a folder holding at least one file.
    bool isDir(std::string_view path) const;

  private:
    std::shared_ptr<const std::map<std::string, TreeFile, std::less<>>> files_;
};

}  // namespace trevanik::webserver
