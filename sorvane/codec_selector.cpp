/*
 * Keeps the video and audio encoder builder lists that the option functions append to, and picks
 * an encoder by matching wanted names against the end of each builder's MIME type. Both selection
 * methods run one template that differs only in the build call, which is passed in as a lambda.
 * Populate reports every builder's codec parameters to a registration callback, video before
 * audio.
 */
#include "sorvane/codec_selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace sorvane {

namespace {

// Characters go through unsigned char so that bytes above 127 never reach tolower as negative
// values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Builders are scanned once per wanted name, so a builder matching two names can be built twice.
// Example: names {"vp8"} with builders video/H264 and video/VP8: H264 does not match and gets a
// reason line, then VP8 is built and returned if that succeeds.
template <class Builder, class Reader, class Build>
Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> selectByNames(
    const std::vector<std::shared_ptr<Builder>>& builders, const Reader& reader,
    const prop::Media& props, const std::vector<std::string>& names, Build build) {
    std::vector<Error> reasons;
    Status lastErr;
    for (const auto& name : names) {
        auto wanted = lower(name);
        for (const auto& builder : builders) {
            auto rtpCodec = builder->RTPCodec();
            if (endsWith(lower(rtpCodec.Parameters.MimeType), wanted)) {
                auto encoder = build(*builder, reader, props);
                // The first build that succeeds returns at once, and the reasons gathered so far
                // are dropped.
                if (encoder) return std::pair{std::move(encoder).value(), std::move(rtpCodec)};
                // lastErr outlives the inner loop, so later builders that do not match repeat this
                // failure's text.
                lastErr = encoder.error();
            }
            // A line is added for every builder looked at, matched or not.
            reasons.push_back(
                Error(fmt::format("{}: {}", rtpCodec.Parameters.MimeType, errorText(lastErr))));
        }
    }
    // With no names or no builders the list is empty and so is the joined error.
    return Error::join(reasons, "\n\n");
}

}  // namespace

Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> CodecSelector::selectVideoCodecByNames(
    io::video::ReaderPtr reader, const prop::Media& props,
    const std::vector<std::string>& names) const {
    return selectByNames(videoEncoders_, reader, props, names,
                         [](codec::VideoEncoderBuilder& b, const io::video::ReaderPtr& r,
                            const prop::Media& p) { return b.BuildVideoEncoder(r, p); });
}

Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> CodecSelector::selectAudioCodecByNames(
    io::audio::ReaderPtr reader, const prop::Media& props,
    const std::vector<std::string>& names) const {
    return selectByNames(audioEncoders_, reader, props, names,
                         [](codec::AudioEncoderBuilder& b, const io::audio::ReaderPtr& r,
                            const prop::Media& p) { return b.BuildAudioEncoder(r, p); });
}

void CodecSelector::Populate(const RegisterCodecFn& registerCodec) const {
    for (const auto& b : videoEncoders_)
        registerCodec(b->RTPCodec().Parameters, RTPCodecType::Video);
    for (const auto& b : audioEncoders_)
        registerCodec(b->RTPCodec().Parameters, RTPCodecType::Audio);
}

CodecSelectorPtr NewCodecSelector(const std::vector<CodecSelectorOption>& options) {
    auto s = std::make_shared<CodecSelector>();
    // Options run in order on one fresh selector; the same option applied twice appends its
    // builders twice.
    for (const auto& option : options) option(*s);
    return s;
}

CodecSelectorOption WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr> builders) {
    // The builders are moved into the closure once and copied into the selector each time it runs.
    return [builders = std::move(builders)](CodecSelector& s) {
        s.videoEncoders_.insert(s.videoEncoders_.end(), builders.begin(), builders.end());
    };
}

CodecSelectorOption WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr> builders) {
    return [builders = std::move(builders)](CodecSelector& s) {
        s.audioEncoders_.insert(s.audioEncoders_.end(), builders.begin(), builders.end());
    };
}

}  // namespace sorvane
