/*
 * Wraps dlopen and dlsym in a move-only owner of one handle, and builds and parses libX.so file
 * names. A moved-from Library holds null and closes nothing, so only the current owner ever calls
 * dlclose. majorVersion follows links with realpath before reading the number, so a libX.so link
 * reports the version of its target.
 */
#include "platform/linux/dynlib/dynlib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <charconv>
#include <memory>
#include <utility>

namespace platform::dynlib {

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // The handle being replaced is closed first; the self-check keeps a self-move from closing
        // the handle it would keep.
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Library::~Library() {
    if (handle_ != nullptr) dlclose(handle_);
}

Library Library::open(const std::string& path, std::string& error) {
    // RTLD_LOCAL keeps the symbols out of the global namespace: lookups go through the handle.
    // RTLD_NODELETE keeps the code mapped after the last close: the library's dependencies
    // hold process-wide state that must not outlive the code that owns it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown loader error";
    }
    return Library(handle);
}

void* Library::symbol(const char* name, std::string& error) const {
    if (handle_ == nullptr) {
        error = "library not loaded";
        return nullptr;
    }
    // Clears any earlier error text so that the next dlerror reports only this lookup.
    dlerror();  // a null symbol is only an error when dlerror says so
    void* address = dlsym(handle_, name);
    const char* text = dlerror();
    if (text != nullptr) {
        error = text;
        return nullptr;
    }
    // A null address without loader text still fills `error`, so callers can tell a missing symbol
    // from a bad one by the text.
    if (address == nullptr) error = std::string("symbol ") + name + " resolves to null";
    return address;
}

std::string plainName(const std::string& base) {
    return "lib" + base + ".so";
}

std::string versionedName(const std::string& base, int major) {
    return plainName(base) + "." + std::to_string(major);
}

std::vector<std::string> listVersioned(const std::string& dir, const std::string& base) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(dir.c_str()), closedir);
    if (!folder) return names;
    const std::string prefix = plainName(base) + ".";
    while (const dirent* entry = readdir(folder.get())) {
        std::string name = entry->d_name;
        // Only names longer than the prefix count: "libX.so" itself lacks the dot, and a bare
        // "libX.so." is skipped.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::optional<int> majorVersion(const std::string& path) {
    std::unique_ptr<char, void (*)(void*)> resolved(realpath(path.c_str(), nullptr), free);
    if (!resolved) return std::nullopt;
    std::string name = resolved.get();
    // Keeps the file name after the last slash; for example, /usr/lib/libX.so.59.1 gives
    // libX.so.59.1.
    name = name.substr(name.rfind('/') + 1);
    const auto marker = name.find(".so.");
    if (marker == std::string::npos) return std::nullopt;
    const char* first = name.data() + marker + 4;
    const char* last = name.data() + name.size();
    int major = 0;
    auto [end, ec] = std::from_chars(first, last, major);
    // The number must end the name or be followed by a dot: "libX.so.59" and "libX.so.59.1" give
    // 59, while "libX.so.59a" and "libX.so.x" give nothing.
    if (ec != std::errc() || end == first || (end != last && *end != '.')) return std::nullopt;
    return major;
}

}  // namespace platform::dynlib
