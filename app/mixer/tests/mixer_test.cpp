#include <gtest/gtest.h>

#include <filesystem>

#include "mixer/AudioMixer.h"
#include "mixer/PhoneMixer.h"
#include "platform/sound/Sound.h"

using namespace ombrix;
namespace snd = platform::sound;
using Line = TFakeMixer::Line;
using Write = TFakeMixer::Write;

namespace {

TFakeMixer::Mixer Card(const std::string& name, bool withMic = true) {
    TFakeMixer::Mixer m{name, {}};
    m.destinations.push_back({{kMixerDstSpeakers, 40000}, {{0x1008, 1000}}});
    TFakeMixer::Destination rec{{kMixerDstWaveIn, 30000}, {{kMixerSrcLine, 2000}}};
    if (withMic) rec.connections.push_back({kMixerSrcMicrophone, 20000});
    m.destinations.push_back(rec);
    return m;
}

// Sound devices named like the fake mixers, so that names lead to mixers.
class PhoneMixerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = std::filesystem::temp_directory_path();
        snd::WavSoundConfig cfg;
        cfg.inputs = {{dir / "mx-i0.wav", "Built-in Audio"},
                      {dir / "mx-i1.wav", "USB Audio Device"}};
        cfg.outputs = {{dir / "mx-o0.wav", "Built-in Audio"},
                       {dir / "mx-o1.wav", "USB Audio Device"},
                       {dir / "mx-o2.wav", "Not A Mixer"}};
        snd::setSoundSystem(snd::makeWavSoundSystem(cfg));
        auto fake = std::make_unique<TFakeMixer>(
            std::vector<TFakeMixer::Mixer>{Card("Built-in Audio"), Card("USB Audio Device"),
                                           Card("No Mic Card", false)},
            2);
        mixer = fake.get();
        phone = std::make_unique<TPhoneMixer>(std::move(fake));
    }
    void TearDown() override { snd::setSoundSystem(snd::makeNullSoundSystem()); }

    TFakeMixer* mixer = nullptr;
    std::unique_ptr<TPhoneMixer> phone;
};

}  // namespace

TEST(PhoneMixerConversions, PercentAndVolume) {
    const struct {
        int percent, written, readBack;
    } cases[] = {{100, 65535, 100}, {1, 655, 0}, {50, 32767, 49}, {0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(TPhoneMixer::ToVolume(c.percent), c.written) << c.percent;
        EXPECT_EQ(TPhoneMixer::ToPercent(c.written), c.readBack) << c.percent;
    }
}

TEST_F(PhoneMixerTest, StartsOnTheCurrentMixerAndSelectsByDeviceName) {
    EXPECT_EQ(phone->CaptureMixerId(), 2);
    EXPECT_EQ(phone->PlaybackMixerId(), 2);
    phone->SelectMixers(1, 1);  // the USB headset's devices
    EXPECT_EQ(phone->CaptureMixerId(), 1);
    EXPECT_EQ(phone->PlaybackMixerId(), 1);
    phone->SelectMixers(-1, -1);  // default devices: named like device 0
    EXPECT_EQ(phone->CaptureMixerId(), 0);
    EXPECT_EQ(phone->PlaybackMixerId(), 0);
    phone->SelectMixers(1, 2);  // no mixer has that playback name: id kept
    EXPECT_EQ(phone->PlaybackMixerId(), 0);
    EXPECT_EQ(phone->CaptureMixerId(), 1);
}

TEST_F(PhoneMixerTest, VolumesRoundTripOnTheRightLines) {
    phone->SelectMixers(1, 1);
    phone->SetVolumes(100, 1);
    // Speaker first, then microphone; microphone selected as recording source,
    // speakers unmuted.
    EXPECT_EQ(mixer->Writes(),
              (std::vector<Write>{{1, 0, -1, 65535, 65535, 0}, {1, 1, 1, 655, 655, 1}}));
    EXPECT_EQ(phone->GetSpeakerVolume(), 100);
    EXPECT_EQ(phone->GetMicVolume(), 0);
    phone->SetMicVolume(50);
    EXPECT_EQ(phone->GetMicVolume(), 49);
    EXPECT_EQ(*mixer->At(1).destinations[1].connections[1].volume, 32767);
    // Other mixers untouched.
    EXPECT_EQ(*mixer->At(0).destinations[1].connections[1].volume, 20000);
}

TEST_F(PhoneMixerTest, CardWithoutMicrophoneUsesTheRecordingDestination) {
    // Mixer 2 stays selected: no name matches it.
    EXPECT_EQ(phone->GetMicVolume(), TPhoneMixer::ToPercent(30000));
    // A microphone line without a volume of its own reads its destination's.
    mixer->At(2).destinations[1].connections.push_back({kMixerSrcMicrophone, std::nullopt});
    EXPECT_EQ(phone->GetMicVolume(), TPhoneMixer::ToPercent(30000));
}

TEST_F(PhoneMixerTest, LastRecordingDestinationWithAMicrophoneWins) {
    auto& m = mixer->At(1);
    m.destinations.push_back({{kMixerDstWaveIn, 1}, {{kMixerSrcMicrophone, 65535}}});
    phone->SelectMixers(1, 1);
    EXPECT_EQ(phone->GetMicVolume(), 100);
}

TEST_F(PhoneMixerTest, ChangesArePassedOn) {
    int a = 0, b = 0;
    phone->OnChange = [&](TAudioMixer&, int x, int y) {
        a = x;
        b = y;
    };
    mixer->Change(7, 9);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);
}

TEST(AlsaMixer, EnumeratesAndReadsWhateverTheMachineHas) {
    auto alsa = std::make_unique<TAlsaMixer>();
    TAlsaMixer* raw = alsa.get();
    TPhoneMixer phone(std::move(alsa));
    raw->HandleEvents();
    TAudioMixer& m = phone.Mixer();
    for (int i = 0; i < m.MixerCount(); ++i) {
        m.SetMixerId(i);
        EXPECT_LE(m.ProductName().size(), 32u);
        for (int d = 0; d < m.DestinationCount(); ++d) {
            m.DestinationKind(d);
            for (int c = 0; c < m.ConnectionCount(d); ++c) m.ConnectionKind(d, c);
            m.GetVolume(d, -1);
        }
    }
    // With no card at all these read 0 and write nothing.
    const int mic = phone.GetMicVolume();
    const int speaker = phone.GetSpeakerVolume();
    EXPECT_GE(mic, 0);
    EXPECT_LE(mic, 100);
    EXPECT_GE(speaker, 0);
    EXPECT_LE(speaker, 100);
    m.GetVolume(99, 99);
}
