/*
 * Opens one library through platform::dynlib and resolves its symbols, logging an ERROR line for
 * each failure.
 */
#include "parvolet/dynamic_library.h"

#include <utility>

#include "parvolet/console_log.h"

namespace parvolet {

DynamicLibrary::DynamicLibrary(std::string path) : path(std::move(path)) {}

bool DynamicLibrary::load() {
    std::string error;
    // The error text of a failed open is not logged, and a second load() replaces the library held
    // before.
    library = platform::dynlib::Library::open(path, error);
    if (!library.loaded()) {
        ConsoleLog::error("Failed to load library: " + path);
        return false;
    }
    return true;
}

void* DynamicLibrary::lookup(const std::string& name) const {
    if (!library.loaded()) {
        ConsoleLog::error("Cannot get function '" + name + "': Library '" + path + "' not loaded");
        return nullptr;
    }
    std::string error;
    void* address = library.symbol(name.c_str(), error);
    // A null address is still returned, and getFunction casts it to T unchanged.
    if (address == nullptr) {
        ConsoleLog::error("Failed to load function '" + name + "' from '" + path + "': " + error);
    }
    return address;
}

}  // namespace parvolet
