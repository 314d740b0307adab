#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "mixer/AudioMixer.h"
#include "mixer/PhoneMixer.h"
#include "platform/sound/Sound.h"
#include "testsupport/TempDir.h"
#include "tones/WaveUtils.h"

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

    ombrix::testsupport::TempDir dir{"ombrix-mixer"};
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
    int notices = 0;
    mixer->SetEventNotifier([&] { ++notices; });
    mixer->Change(7, 9);
    mixer->Change(1, 2);
    // One notice for the waiting changes; they reach OnChange on the owner's call.
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(a, 0);
    phone->Mixer().HandleEvents();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    mixer->Change(7, 9);
    EXPECT_EQ(notices, 2);
    phone->Mixer().HandleEvents();
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);
}

// The mixers are named exactly as the ALSA sound devices are (cut as the device
// tables cut), one per name; on a machine without a card there is none and
// every read says so.
TEST(AlsaMixer, MixersAreNamedAsTheSoundDevicesAre) {
    std::set<std::string> deviceNames;
    auto alsaSound = snd::makeAlsaSoundSystem();
    for (auto direction : {snd::Direction::Playback, snd::Direction::Capture}) {
        for (const auto& d : alsaSound->devices(direction))
            deviceNames.insert(d.name.substr(0, kMaxDeviceName));
    }

    auto alsa = std::make_unique<TAlsaMixer>();
    TAlsaMixer* raw = alsa.get();
    TPhoneMixer phone(std::move(alsa));
    raw->HandleEvents();
    TAudioMixer& m = phone.Mixer();
    std::set<std::string> mixerNames;
    for (int i = 0; i < m.MixerCount(); ++i) {
        m.SetMixerId(i);
        EXPECT_TRUE(mixerNames.insert(m.ProductName()).second) << m.ProductName();
        for (int d = 0; d < m.DestinationCount(); ++d) {
            const int volume = m.GetVolume(d, -1);
            EXPECT_GE(volume, -1);
            EXPECT_LE(volume, 65535);
        }
    }
    EXPECT_EQ(mixerNames, deviceNames);
    EXPECT_EQ(m.GetVolume(99, 99), -1);
    if (m.MixerCount() == 0) {
        EXPECT_EQ(m.ProductName(), "");
        EXPECT_EQ(m.DestinationCount(), 0);
        EXPECT_EQ(phone.GetMicVolume(), 0);
        EXPECT_EQ(phone.GetSpeakerVolume(), 0);
    }
}
