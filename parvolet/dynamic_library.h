// DynamicLibrary: one library loaded at run time, with a typed lookup of its functions.
#pragma once

#include <string>

#include "platform/linux/dynlib/dynlib.h"

namespace parvolet {

class DynamicLibrary {
  public:
    // Stores the path; nothing is loaded until load().
    explicit DynamicLibrary(std::string path);
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool load();
    bool isLoaded() const { return library.loaded(); }
    const std::string& getPath() const { return path; }

    // The exported function `name` as a pointer of type T, or null after an ERROR line.
    template <typename T>
    T getFunction(const std::string& name) const {
        return reinterpret_cast<T>(lookup(name));
    }

  private:
    void* lookup(const std::string& name) const;

    std::string path;
    platform::dynlib::Library library;
};

}  // namespace parvolet
