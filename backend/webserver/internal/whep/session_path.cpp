/*
 * Turns a session identifier into its "/whep/" location and reads the identifier back from a
 * request path.
 */
#include "backend/webserver/internal/whep/session_path.h"

namespace trevanik::webserver::whep {

namespace {

constexpr std::string_view kLocationPrefix = "/whep/";

}  // namespace

std::string sessionLocation(std::string_view id) {
    return std::string(kLocationPrefix) + std::string(id);
}

std::string extractSessionID(std::string_view path) {
    if (path.substr(0, kLocationPrefix.size()) == kLocationPrefix) {
        path.remove_prefix(kLocationPrefix.size());
    }
    // With no further slash, find gives npos and the rest is kept: "/whep/ab" gives "ab", and
    // "/whep/ab/x" also gives "ab".
    return std::string(path.substr(0, path.find('/')));
}

}  // namespace trevanik::webserver::whep
