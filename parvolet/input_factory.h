// The input factory: names the kind of a source address and builds its StreamInput.
#pragma once

#include <memory>
#include <string>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"
#include "parvolet/stream_input.h"

namespace parvolet {

std::string detectInputType(const std::string& uri);

std::unique_ptr<StreamInput> createInput(const std::string& uri, const HLSConfig& config,
                                         std::shared_ptr<FFmpegContext> context);

}  // namespace parvolet
