#pragma once

// What the AapDevice tests below the API share: a pair of AirPods as BlueZ
// reports them, and the desktop their ear detection and conversation
// awareness act on: a real PulseAudio daemon whose null sinks stand for the
// speakers and for the headset (its "device.name" is the headset's card
// name), the headset's card as the test says it is, and MPRIS players on a
// private session bus.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "airpods/AapDevice.h"
#include "audio/MediaController.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/SettingsService.h"
#include "rigs/DBusDaemon.h"
#include "rigs/FakeCards.h"
#include "rigs/Process.h"
#include "rigs/PulseAudioDaemon.h"

namespace HushwaverTests
{
inline constexpr const char* AirPodsAddress = "AA:BB:CC:DD:EE:FF";
// The headset card's index: no sink carries it, the sink is found by its
// "device.name".
inline constexpr uint32_t NoSinkCarriesIt = 4242;

// The earbuds' in-ear reports (04 00 04 00 06 00, then each earbud's state):
// worn, partially worn, not worn, not available.
inline constexpr const char* BothIn = "04 00 04 00 06 00 00 00";
inline constexpr const char* OneOut = "04 00 04 00 06 00 00 01";
inline constexpr const char* BothOut = "04 00 04 00 06 00 01 01";
inline constexpr const char* BothClosed = "04 00 04 00 06 00 03 03";

// A pair of AirPods of the given product, connected or not in BlueZ's view.
inline std::shared_ptr<HushwaverCore::AapDevice> MakeAirPods(const HushwaverCore::DeviceServices& services,
                                                             uint16_t productId = 0x2014, bool connected = false)
{
    char modalias[64];
    std::snprintf(modalias, sizeof modalias, "bluetooth:v004Cp%04Xd0A01", productId);
    HushwaverCore::DBusDeviceInfo::Interfaces interfaces = {
        {"org.bluez.Device1",
         {{"Address", sdbus::Variant(std::string(AirPodsAddress))},
          {"Name", sdbus::Variant(std::string("Test AirPods"))},
          {"Modalias", sdbus::Variant(std::string(modalias))},
          {"Paired", sdbus::Variant(true)},
          {"Connected", sdbus::Variant(connected)}}}};
    auto info = std::make_shared<HushwaverCore::DBusDeviceInfo>(
        sdbus::ObjectPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"), interfaces);
    return HushwaverCore::AapDevice::Create(info, services);
}

// A settings store on a file that holds the given text at first.
inline std::shared_ptr<HushwaverCore::SettingsService> MakeSettings(const HushwaverRigs::TempDir& dir,
                                                                   const std::string& toml)
{
    const std::string path = dir.Path() + "/config.toml";
    {
        std::ofstream out(path);
        out << toml;
    }
    return std::make_shared<HushwaverCore::SettingsService>(path);
}

// The desktop the earbuds play on: a sound server with the sinks "speakers"
// and "headset", the latter the default at 65536 on both channels, the
// headset's card in "a2dp-sink", and a media controller on the private
// session bus.
class DesktopAudioRig
{
public:
    DesktopAudioRig()
    {
        pulseDaemon.Pactl({"set-default-sink", "headset"});
        SetVolume("headset", 65536);
        SetVolume("speakers", 65536);
        SetCardProfile("a2dp-sink");
    }

    void SetCardProfile(const std::string& profile)
    {
        cards->SetCards({HushwaverRigs::HeadsetCard(AirPodsAddress, profile, NoSinkCarriesIt)});
    }

    HushwaverCore::DeviceServices Services(const std::shared_ptr<HushwaverCore::SettingsService>& settings)
    {
        return {cards, settings, media, nullptr};
    }

    // The sink's volume per channel, as the daemon's own client reads it.
    std::vector<uint32_t> Volume(const std::string& sink = "headset")
    {
        const std::string text = pulseDaemon.Pactl({"get-sink-volume", sink});
        // "Volume: front-left: 45875 /  70% / -9.29 dB,   front-right: ..."
        std::vector<uint32_t> values;
        for (size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 2))
        {
            const size_t begin = at + 2;
            size_t end = begin;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
                ++end;
            if (end > begin && text.compare(end, 2, " /") == 0)
                values.push_back(static_cast<uint32_t>(std::stoul(text.substr(begin, end - begin))));
        }
        return values;
    }

    void SetVolume(const std::string& sink, uint32_t value)
    {
        pulseDaemon.Pactl({"set-sink-volume", sink, std::to_string(value), std::to_string(value)});
    }

    std::string DefaultSink()
    {
        std::string name = pulseDaemon.Pactl({"get-default-sink"});
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        return name;
    }

    void SetDefaultSink(const std::string& sink) { pulseDaemon.Pactl({"set-default-sink", sink}); }

    HushwaverRigs::PrivateBuses buses;
    HushwaverRigs::PulseAudioDaemon pulseDaemon{{"module-null-sink sink_name=speakers",
                                                 "module-null-sink sink_name=headset "
                                                 "sink_properties=device.name=bluez_card.AA_BB_CC_DD_EE_FF"}};
    std::shared_ptr<HushwaverRigs::FakeCards> cards = std::make_shared<HushwaverRigs::FakeCards>();
    std::shared_ptr<HushwaverCore::MediaController> media = std::make_shared<HushwaverCore::MediaController>();
};
} // namespace HushwaverTests
