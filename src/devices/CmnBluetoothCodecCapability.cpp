/*
 * Follows the PulseAudio card of this headset. Card events are filtered by the BlueZ card name,
 * and the matching card is copied into card under stateMutex. A requested profile goes to
 * PulseAudio only when the stored card offers it. The new state then returns through CardChanged,
 * which calls ApplyCardInfo again. A disconnect clears the card and hides the capability.
 */
#include "devices/CmnBluetoothCodecCapability.h"

#include "audio/PulseAudioClient.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "devices/Device.h"

namespace HushwaverCore
{
CmnBluetoothCodecCapability::CmnBluetoothCodecCapability(Device& device)
    : Capability("bluetoothCodec", false), device(device)
{
    if (auto pulse = device.GetPulseAudioClient())
    {
        // Card events arrive on PulseAudio's thread: keep the device alive
        // while one is handled, and ignore them once it is going away.
        std::weak_ptr<Device> weak = device.weak_from_this();
        // Kept until End, so an ended capability takes no more card events.
        ListenUntilEnd(pulse->CardChanged.SubscribeScoped([this, weak](unsigned long, const CardInfo& info) {
            auto alive = weak.lock();
            if (!alive)
                return;
            // Events arrive for every card PulseAudio has; only the one named after this device's
            // address is kept.
            if (info.name == GetCardName())
                ApplyCardInfo(info);
        }));
    }
    ListenUntilEnd(device.ConnectedChanged.SubscribeScoped([this](unsigned long, bool value) {
        if (!value)
            Reset();
    }));

    auto info = device.GetDeviceInfo();
    // Reads the current card at once: no event arrives for a card that already exists.
    if (info && info->IsConnected())
        RefreshCardInfo();
}

std::string CmnBluetoothCodecCapability::GetCardName() const
{
    return PulseAudioClient::GetBluezCardName(device.GetAddress());
}

void CmnBluetoothCodecCapability::RefreshCardInfo()
{
    auto info = device.GetDeviceInfo();
    auto pulse = device.GetPulseAudioClient();
    // Nothing is asked for while BlueZ reports the headset disconnected or a source is missing.
    if (!info || !pulse || !info->IsConnected())
        return;
    if (auto found = pulse->GetCardInfo(GetCardName()))
        ApplyCardInfo(*found);
}

void CmnBluetoothCodecCapability::ApplyCardInfo(const CardInfo& info)
{
    {
        std::lock_guard lock(stateMutex);
        // An equal card is neither logged nor fired, so a repeated event does not reach the user
        // interface.
        if (card == info)
            return;
        card = info;
    }
    // Set and fired with stateMutex already released, as the base class requires.
    available = true;
    Logger::Log(LogLevel::Debug, "%s, (%s)", info.name.c_str(), info.activeProfile.c_str());
    for (const auto& profile : info.profiles)
        Logger::Log(LogLevel::Debug, "    %s: %s", profile.name.c_str(), profile.description.c_str());
    Changed.Fire(*this);
}

void CmnBluetoothCodecCapability::Reset()
{
    {
        std::lock_guard lock(stateMutex);
        // The card is emptied before the base Reset hides the capability, so GetValueJson then
        // gives an empty selection and no options.
        card = CardInfo{};
    }
    Capability::Reset();
}

nlohmann::json CmnBluetoothCodecCapability::GetValueJson() const
{
    std::lock_guard lock(stateMutex);
    nlohmann::json options = nlohmann::json::array();
    for (const auto& profile : card.profiles)
        options.push_back(nlohmann::json::array({profile.name, profile.description}));
    return {{"selected", card.activeProfile}, {"options", std::move(options)}};
}

void CmnBluetoothCodecCapability::SetFromJson(const nlohmann::json& capabilities)
{
    // Members named after other capabilities are ignored.
    if (!capabilities.is_object() || !capabilities.contains(name))
        return;
    const nlohmann::json& member = capabilities.at(name);
    // A request such as {"bluetoothCodec": {"selected": 5}} is refused here.
    if (!member.is_object() || !member.contains("selected") || !member.at("selected").is_string())
    {
        Logger::Log(LogLevel::Error,
                    "Error: CmnBluetoothCodecCapability::SetFromJson got no value or value is not an string");
        return;
    }
    const std::string selected = member.at("selected").get<std::string>();
    bool offered = false;
    {
        std::lock_guard lock(stateMutex);
        // Checked against the stored card, so a profile is refused until PulseAudio has reported a
        // card that offers it.
        for (const auto& profile : card.profiles)
            offered = offered || profile.name == selected;
    }
    if (!offered)
    {
        Logger::Log(LogLevel::Error, "Error: CmnBluetoothCodecCapability::SetFromJson got unexpected option: %s",
                    selected.c_str());
        return;
    }
    // Nothing is stored here; the stored card changes only when PulseAudio's card event comes
    // back.
    if (auto pulse = device.GetPulseAudioClient())
        pulse->SetCardProfile(GetCardName(), selected);
    Logger::Log(LogLevel::Debug, "CmnBluetoothCodecCapability::SetFromJson set option to %s", selected.c_str());
}
} // namespace HushwaverCore
