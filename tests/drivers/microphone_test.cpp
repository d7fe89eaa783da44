// The audio input driver over the synthetic microphones, through the registry: registration and
// labels, properties, chunks, closing and reopening, and every fault.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sorvane/pkg/driver/microphone/microphone.h"
#include "sorvane/pkg/wave/decoder.h"
#include "tests/drivers/read_within.h"
#include "tests/support/synthetic_devices/synthetic_devices.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/tone/tone.h"

namespace {

namespace driver = sorvane::driver;
namespace wave = sorvane::wave;
using trevanik::testing::readWithin;
using trevanik::testing::SyntheticDevices;
using namespace std::chrono_literals;

// Gives the label the driver registers for a device of that name, by passing the string's bytes to
// labelOf.
std::string hex(const std::string& text) {
    return driver::microphone::labelOf(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size());
}

class MicrophoneDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // No sound server answers at this address: the null back end plus the synthetic devices.
        driver::microphone::Initialize(manager_, "unix:" + noServer_.file("none"));
    }

    driver::DriverPtr byName(const std::string& name) {
        auto found = manager_.Query([&](const driver::Driver& d) { return d.Info().Name == name; });
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? nullptr : found[0];
    }

    // Builds a two-channel request at 48 kHz with 20 ms latency. The tests use sampleSize 2 for
    // int16 and 4 for float32. 20 ms at 48000 Hz is 960 frames, which is the chunk length checked
    // below.
    static sorvane::prop::Media format(int sampleSize, bool isFloat, bool interleaved = true) {
        sorvane::prop::Media m;
        m.ChannelCount = 2;
        m.SampleRate = 48000;
        m.Latency = 20ms;
        m.SampleSize = sampleSize;
        m.IsFloat = isFloat;
        m.IsInterleaved = interleaved;
        return m;
    }

    // Declared first, so the directory outlives the registry that was given a path inside it.
    trevanik::testing::TempDir noServer_;
    SyntheticDevices on_;
    driver::Manager manager_;
};

TEST(MicrophoneLabels, HexOfTheIdentifierWithoutTrailingZeros) {
    // labelOf drops trailing zero bytes, so {01, 02, 0...} gives "0102". An all-zero identifier
    // keeps one byte and gives "00".
    const std::uint8_t id[256] = {0x01, 0x02};
    const std::uint8_t zeros[256] = {};
    EXPECT_EQ(driver::microphone::labelOf(id, sizeof id), "0102");
    EXPECT_EQ(driver::microphone::labelOf(zeros, sizeof zeros), "00");
}

TEST_F(MicrophoneDriver, RegistersWithHexLabelsAndNames) {
    auto mic = byName("Synthetic Microphone");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->Info().Label, hex("Synthetic Microphone"));
    EXPECT_EQ(mic->Info().DeviceType, "microphone");
    EXPECT_EQ(mic->Info().Priority, 0.0f);  // not the system's default device
    EXPECT_TRUE(mic->IsAudioRecorder());
}

TEST_F(MicrophoneDriver, OffersBothSampleFormatsAtFortyEightKilohertz) {
    auto mic = byName("Synthetic Microphone");
    ASSERT_TRUE(mic->Open().ok());
    const auto props = mic->Properties();
    ASSERT_EQ(props.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Property 0 is 16-bit integer and property 1 is 32-bit float.
        EXPECT_EQ(props[i].SampleSize, i == 0 ? 2 : 4);
        EXPECT_EQ(props[i].IsFloat, i == 1);
        EXPECT_EQ(props[i].ChannelCount, 2);
        EXPECT_EQ(props[i].SampleRate, 48000);
        EXPECT_EQ(props[i].Latency, 20ms);
        EXPECT_TRUE(props[i].IsInterleaved);
        EXPECT_FALSE(props[i].IsBigEndian);
        EXPECT_EQ(props[i].DeviceID, mic->ID());
    }
    EXPECT_TRUE(mic->Close().ok());
}

TEST_F(MicrophoneDriver, ChunksOfTwentyMillisecondsCarryTheTone) {
    on_.control("Synthetic Microphone: tone=500\n");
    auto mic = byName("Synthetic Microphone");
    // The same driver is opened and closed once per format, so this also checks that Open works
    // again after Close.
    for (const bool isFloat : {false, true}) {
        SCOPED_TRACE(isFloat ? "float" : "int16");
        ASSERT_TRUE(mic->Open().ok());
        auto reader = mic->AudioRecord(format(isFloat ? 4 : 2, isFloat));
        ASSERT_TRUE(reader.ok()) << reader.error().text();
        std::vector<float> samples;
        for (int n = 0; n < 10; ++n) {
            auto chunk = readWithin(*reader, 5s);
            ASSERT_TRUE(chunk.err.ok()) << sorvane::errorText(chunk.err);
            // 960 frames (20 ms at 48 kHz), 2 channels, 48000 Hz.
            EXPECT_EQ(chunk.data->Info(), (wave::ChunkInfo{960, 2, 48000}));
            if (isFloat) {
                ASSERT_NE(dynamic_cast<const wave::Float32Interleaved*>(chunk.data.get()), nullptr);
            } else {
                ASSERT_NE(dynamic_cast<const wave::Int16Interleaved*>(chunk.data.get()), nullptr);
            }
            // A slow reader loses nothing: the capture thread waits for it.
            if (n % 3 == 0) std::this_thread::sleep_for(50ms);
            // Only channel 0 is kept. The int16 samples get twice the scale of the float ones
            // before the shared frequency and step checks.
            for (int i = 0; i < 960; ++i) {
                samples.push_back(float(double(wave::IntOf(chunk.data->At(i, 0))) / 4294967296.0 *
                                        (isFloat ? 1.0 : 2.0)));
            }
        }
        // Ten chunks of 960 samples is 9600 samples, or 0.2 s, which is 100 periods of a 500 Hz
        // tone.
        EXPECT_NEAR(trevanik::testing::toneFrequency(samples, 48000), 500, 0.5);
        // A lost chunk would show as a jump in the sine.
        float biggestStep = 0;
        for (std::size_t i = 1; i < samples.size(); ++i) {
            biggestStep = std::max(biggestStep, std::abs(samples[i] - samples[i - 1]));
        }
        EXPECT_LT(biggestStep, 0.04f);
        EXPECT_TRUE(mic->Close().ok());
    }
}

// Close while a reader waits: end-of-stream, once; the device records again after a new open,
// and the old reader stays at its end.
TEST_F(MicrophoneDriver, CloseEndsTheReaderAndTheMicrophoneReopens) {
    // The synthetic microphone delivers one chunk and then stops, so the reader's second Read
    // blocks.
    on_.control("Synthetic Microphone: stall-after=1\n");
    auto mic = byName("Synthetic Microphone");
    // Close on a driver that was never opened returns success.
    EXPECT_TRUE(mic->Close().ok());  // never recorded: no error
    ASSERT_TRUE(mic->Open().ok());
    auto first = *mic->AudioRecord(format(2, false));
    EXPECT_TRUE(readWithin(first, 5s).err.ok());
    // The blocked Read runs on its own thread. The timeout shows it is still waiting when Close is
    // called.
    auto waiting = std::async(std::launch::async, [first] { return first->Read(); });
    EXPECT_EQ(waiting.wait_for(60ms), std::future_status::timeout);
    EXPECT_TRUE(mic->Close().ok());
    EXPECT_TRUE(sorvane::isEof(waiting.get().err));
    // A second Close after the stream has ended also succeeds.
    EXPECT_TRUE(mic->Close().ok());

    // Empty control text clears the stall, so the next recording keeps delivering.
    on_.control("");
    ASSERT_TRUE(mic->Open().ok());
    auto second = *mic->AudioRecord(format(2, false));
    EXPECT_TRUE(readWithin(second, 5s).err.ok());
    // The old reader never gets chunks from the new recording; it only reports end-of-stream
    // again.
    EXPECT_TRUE(sorvane::isEof(readWithin(first, 1s).err));
    EXPECT_TRUE(mic->Close().ok());
}

// A decoder for a format the driver cannot ask the audio layer for.
class Int32Decoder final : public wave::DecoderBuilder {
  public:
    // Returns a decoder that fails if it is ever used. Its format is built from 4, false, true,
    // the same values format(4, false) passes as sample size, float flag and interleaving.
    std::pair<wave::DecoderPtr, std::shared_ptr<const wave::Format>> NewDecoder() const override {
        class Never final : public wave::Decoder {
            sorvane::Result<std::shared_ptr<wave::EditableAudio>> Decode(
                wave::ByteOrder, std::span<const std::uint8_t>, int) const override {
                return sorvane::Error("unused");
            }
        };
        return {std::make_shared<Never>(), std::make_shared<wave::RawFormat>(4, false, true)};
    }
};

TEST_F(MicrophoneDriver, RecordErrorsCloseTheDriver) {
    (void)wave::RegisterDecoder(Int32Decoder());
    struct Case {
        const char* name;
        sorvane::prop::Media media;
        const char* error;
    };
    const Case cases[] = {
        // No decoder exists for 16-bit float samples.
        {"Synthetic Microphone", format(2, true), "Float16Interleaved format is not supported"},
        {"Synthetic Microphone", format(4, false), "the provided audio format is not supported"},
        {"Synthetic Microphone (fail-record)", format(2, false),
         "miniaudio: Failed to open backend device"},
    };
    // Each failed AudioRecord must leave the driver closed, because the next case opens the same
    // device again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto mic = byName(c.name);
        ASSERT_TRUE(mic->Open().ok());
        auto reader = mic->AudioRecord(c.media);
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(reader.error().text(), c.error);
        EXPECT_EQ(mic->Status(), "closed");
    }
}

}  // namespace
