// Static files for "/" (the embedded console) and "/hls/" (preview folders on disk): content types
// by extension, range and conditional requests, no folder listings, nothing outside the root.
#pragma once

#include <string>
#include <string_view>

#include "backend/webserver/file_tree.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/responder.h"

namespace trevanik::webserver {

// The Content-Type for a file name (".mjs" is JavaScript); "application/octet-stream" when unknown.
std::string contentTypeFor(std::string_view name);

// Serves the file at the clean path (relative to the tree's root); the root or a folder gives
// its "index.html".
void serveTree(const FileTree& tree, std::string_view path, const Request& req,
               const Responder& responder);

// Serves a regular file below root, read from disk in pieces as it is sent; a path through a
// symbolic link, a folder or anything else is not found.
void serveFolder(const std::string& root, std::string_view path, const Request& req,
                 const Responder& responder);

}  // namespace trevanik::webserver
