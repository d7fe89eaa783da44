// The FFmpeg headers parvolet is built against (declarations and structures only: the
// libraries themselves are never linked).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// The bytes a write callback of an AVIOContext is handed: const from libavformat 61 on.
#if LIBAVFORMAT_VERSION_MAJOR < 61
using AVIOWriteBuffer = uint8_t*;
#else
using AVIOWriteBuffer = const uint8_t*;
#endif
