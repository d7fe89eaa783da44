// FFmpegContext: the FFmpeg function table loaded by name, and the holders that free FFmpeg
// objects through it while keeping it (and so the libraries) alive.
#pragma once

#include <memory>
#include <string>

#include "parvolet/dynamic_library.h"
#include "parvolet/ffmpeg_api.h"

namespace parvolet {

// Every function of the table in load order: library by library, each in its own library.
#define PARVOLET_FFMPEG_FUNCTIONS(X)            \
    X(avformat, avformat_alloc_context)         \
    X(avformat, avformat_open_input)            \
    X(avformat, avformat_close_input)           \
    X(avformat, avformat_find_stream_info)      \
    X(avformat, avformat_alloc_output_context2) \
    X(avformat, avformat_free_context)          \
    X(avformat, avformat_new_stream)            \
    X(avformat, avformat_write_header)          \
    X(avformat, av_write_trailer)               \
    X(avformat, av_interleaved_write_frame)     \
    X(avformat, av_read_frame)                  \
    X(avformat, avio_open)                      \
    X(avformat, avio_closep)                    \
    X(avformat, avio_flush)                     \
    X(avformat, avio_open_dyn_buf)              \
    X(avformat, avio_close_dyn_buf)             \
    X(avformat, avio_alloc_context)             \
    X(avformat, avio_context_free)              \
    X(avformat, avio_write)                     \
    X(avformat, av_demuxer_iterate)             \
    X(avformat, av_probe_input_buffer2)         \
    X(avcodec, avcodec_find_decoder)            \
    X(avcodec, avcodec_find_encoder)            \
    X(avcodec, avcodec_find_encoder_by_name)    \
    X(avcodec, avcodec_alloc_context3)          \
    X(avcodec, avcodec_free_context)            \
    X(avcodec, avcodec_flush_buffers)           \
    X(avcodec, avcodec_open2)                   \
    X(avcodec, avcodec_parameters_to_context)   \
    X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_parameters_copy)         \
    X(avcodec, avcodec_send_packet)             \
    X(avcodec, avcodec_receive_frame)           \
    X(avcodec, avcodec_send_frame)              \
    X(avcodec, avcodec_receive_packet)          \
    X(avcodec, av_bsf_get_by_name)              \
    X(avcodec, av_bsf_alloc)                    \
    X(avcodec, av_bsf_init)                     \
    X(avcodec, av_bsf_free)                     \
    X(avcodec, av_bsf_send_packet)              \
    X(avcodec, av_bsf_receive_packet)           \
    X(avcodec, av_packet_alloc)                 \
    X(avcodec, av_packet_free)                  \
    X(avcodec, av_packet_unref)                 \
    X(avcodec, av_packet_clone)                 \
    X(avcodec, av_packet_move_ref)              \
    X(avcodec, av_packet_rescale_ts)            \
    X(avutil, av_version_info)                  \
    X(avutil, av_log_set_level)                 \
    X(avutil, av_log_get_level)                 \
    X(avutil, av_strerror)                      \
    X(avutil, av_frame_alloc)                   \
    X(avutil, av_frame_free)                    \
    X(avutil, av_frame_unref)                   \
    X(avutil, av_frame_get_buffer)              \
    X(avutil, av_frame_make_writable)           \
    X(avutil, av_rescale_q)                     \
    X(avutil, av_opt_set)                       \
    X(avutil, av_malloc)                        \
    X(avutil, av_free)                          \
    X(avutil, av_channel_layout_copy)           \
    X(avutil, av_channel_layout_default)        \
    X(avutil, av_base64_decode)                 \
    X(avutil, av_image_fill_black)              \
    X(swscale, sws_getContext)                  \
    X(swscale, sws_getCachedContext)            \
    X(swscale, sws_freeContext)                 \
    X(swscale, sws_scale)                       \
    X(swscale, sws_setColorspaceDetails)        \
    X(swscale, sws_getCoefficients)             \
    X(swresample, swr_alloc)                    \
    X(swresample, swr_alloc_set_opts2)          \
    X(swresample, swr_init)                     \
    X(swresample, swr_convert)                  \
    X(swresample, swr_convert_frame)            \
    X(swresample, swr_free)

// Holds one pointer member per PARVOLET_FFMPEG_FUNCTIONS entry, named as the FFmpeg function
// itself, so calls read context->av_read_frame(...). It cannot be copied because it owns the
// loaded libraries; the deleters below share it through std::shared_ptr.
class FFmpegContext {
  public:
    FFmpegContext() = default;
    FFmpegContext(const FFmpegContext&) = delete;
    FFmpegContext& operator=(const FFmpegContext&) = delete;
    // Unloads the libraries, which the table's pointers point into.
    ~FFmpegContext();

// decltype(&::name) takes the exact pointer type from the included header, so the table follows
// whichever FFmpeg headers the program is built against; every member stays null until
// loadFunctions fills it.
#define PARVOLET_DECLARE_MEMBER(library, name) decltype(&::name) name = nullptr;
    PARVOLET_FFMPEG_FUNCTIONS(PARVOLET_DECLARE_MEMBER)
#undef PARVOLET_DECLARE_MEMBER

    static constexpr int functionCount = 0
#define PARVOLET_COUNT(library, name) +1
        PARVOLET_FFMPEG_FUNCTIONS(PARVOLET_COUNT)
#undef PARVOLET_COUNT
        ;

    // Set only once every library and every function has loaded; initialize reads it to turn a
    // second call into a no-op.
    bool initialized = false;

    // Returns false, with an ERROR line, at the first library or symbol that fails.
    bool initialize(const std::string& ffmpegDir);
    // Static because it touches no member; it returns null when no candidate of the built major in
    // dir loads.
    static std::unique_ptr<DynamicLibrary> loadLibrary(const std::string& dir,
                                                       const std::string& baseName);
    // Dereferences each of the five library members, so it may run only once all of them are held,
    // as initialize ensures.
    bool loadFunctions();

  private:
    // Filled in the order declared here; each library stays loaded until this context is destroyed
    // or until initialize runs again after a failure.
    std::unique_ptr<DynamicLibrary> avformatLibrary;
    std::unique_ptr<DynamicLibrary> avcodecLibrary;
    std::unique_ptr<DynamicLibrary> avutilLibrary;
    std::unique_ptr<DynamicLibrary> swscaleLibrary;
    std::unique_ptr<DynamicLibrary> swresampleLibrary;
};

// Deleters of the object holders: free through the table, then drop the table reference.
struct AVFormatContextDeleter {
    // Every holder carries its own copy of this shared pointer, so the function table and the
    // libraries outlive each object freed through it. A deleter with a null context frees nothing.
    std::shared_ptr<FFmpegContext> context;
    // Frees with avformat_free_context, not avformat_close_input; FFmpegInput closes its own input
    // context itself.
    void operator()(AVFormatContext* object) const;
};
struct AVCodecContextDeleter {
    std::shared_ptr<FFmpegContext> context;
    // A null pointer or a null context makes the call do nothing, as in every deleter here.
    void operator()(AVCodecContext* object) const;
};
struct AVFrameDeleter {
    std::shared_ptr<FFmpegContext> context;
    void operator()(AVFrame* object) const;
};
struct SwsContextDeleter {
    std::shared_ptr<FFmpegContext> context;
    // sws_freeContext, like avformat_free_context, takes the pointer itself rather than its
    // address.
    void operator()(SwsContext* object) const;
};
struct BSFContextDeleter {
    std::shared_ptr<FFmpegContext> context;
    // av_bsf_free comes from the avcodec library, where the table lists it.
    void operator()(AVBSFContext* object) const;
};
struct SwrContextDeleter {
    std::shared_ptr<FFmpegContext> context;
    // swr_free comes from swresample, the last library loaded and the first one unloaded.
    void operator()(SwrContext* object) const;
};
struct AVPacketDeleter {
    std::shared_ptr<FFmpegContext> context;
    // Frees with av_packet_free, which also releases any data the packet still references.
    void operator()(AVPacket* object) const;
};

using AVFormatContextPtr = std::unique_ptr<AVFormatContext, AVFormatContextDeleter>;
using AVCodecContextPtr = std::unique_ptr<AVCodecContext, AVCodecContextDeleter>;
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using BSFContextPtr = std::unique_ptr<AVBSFContext, BSFContextDeleter>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextDeleter>;
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;

}  // namespace parvolet
