// Run-time loading of shared libraries by path (dlopen/dlsym), with the library file names
// that stand in for the Windows "X.dll" / "X-59.dll" / "X-*.dll" forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::dynlib {

// Owns one loaded library; unloads it when destroyed.
class Library {
  public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    ~Library();

    // Loads the file at `path` with every symbol bound now. On failure returns an empty Library
    // and puts the loader's own text into `error`.
    static Library open(const std::string& path, std::string& error);

    bool loaded() const { return handle_ != nullptr; }

    // The exported symbol `name`, or null with the loader's text in `error`.
    void* symbol(const char* name, std::string& error) const;

  private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// "libX.so", the unversioned development name.
std::string plainName(const std::string& base);
// "libX.so.N", the name that carries major version N.
std::string versionedName(const std::string& base, int major);
// Names in `dir` that begin with "libX.so." (the "X-*.dll" pattern), in directory order.
std::vector<std::string> listVersioned(const std::string& dir, const std::string& base);
// The major version of the library file `path` (after following links), taken from its
// "libX.so.N..." file name; empty when the name carries none or the file is missing.
std::optional<int> majorVersion(const std::string& path);

}  // namespace platform::dynlib
