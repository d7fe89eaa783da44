// The program's choice of encoders: one list of video and one of audio encoder builders, in order
// of preference. Filled at construction and never changed, so shared by every track and binding.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/local_track.h"
#include "sorvane/pkg/codec/codec.h"

namespace sorvane {

class CodecSelector;
using CodecSelectorOption = std::function<void(CodecSelector&)>;

class CodecSelector {
  public:
    // For each wanted name in order, each builder in order whose MIME type ends with the name
    // (ignoring case) is built over the reader; the first build that succeeds wins. Otherwise the
    // error has one "<builder mime>: <reason>" line per builder looked at, separated by blank
    // lines (empty with no builders or no names). A builder that does not match gives the reason
    // of the latest failed build of this selection, or "<nil>" when none has failed yet.
    Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> selectVideoCodecByNames(
        io::video::ReaderPtr reader, const prop::Media& props,
        const std::vector<std::string>& names) const;
    Result<std::pair<codec::ReadCloserPtr, codec::RTPCodec>> selectAudioCodecByNames(
        io::audio::ReaderPtr reader, const prop::Media& props,
        const std::vector<std::string>& names) const;

    // Registers every video builder's codec and then every audio builder's, in list order.
    using RegisterCodecFn = std::function<void(const codec::RTPCodecParameters&, RTPCodecType)>;
    void Populate(const RegisterCodecFn& registerCodec) const;

  private:
    friend CodecSelectorOption WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr>);
    friend CodecSelectorOption WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr>);

    std::vector<codec::VideoEncoderBuilderPtr> videoEncoders_;
    std::vector<codec::AudioEncoderBuilderPtr> audioEncoders_;
};

using CodecSelectorPtr = std::shared_ptr<CodecSelector>;

// An empty selector with each option applied in order.
CodecSelectorPtr NewCodecSelector(const std::vector<CodecSelectorOption>& options);
// Append builders to the video or audio list.
CodecSelectorOption WithVideoEncoders(std::vector<codec::VideoEncoderBuilderPtr> builders);
CodecSelectorOption WithAudioEncoders(std::vector<codec::AudioEncoderBuilderPtr> builders);

}  // namespace sorvane
