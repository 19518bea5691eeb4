/*
 * Translates the tone volume between the client's 15..125 scale and the earbuds' 15..100 level.
 * Reports are converted to the client's scale and shown. Requests are converted to a level and
 * sent, while the client's own value is what gets stored.
 */
#include "airpods/capabilities/AapToneVolumeCapability.h"

#include <cmath>

#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// One scale onto the other, every step rounded to single precision.
uint8_t Rescale(uint8_t value, float fromSpan, float toSpan, float toHighest)
{
    const float shifted = static_cast<float>(value) - 15.0f;
    const float fraction = shifted / fromSpan;
    const float scaled = fraction * toSpan;
    const float x = scaled + 15.0f;
    // Clamped before rounding. Example, raw into UI: raw 0 gives (0 - 15) / 85 * 110 + 15, about
    // -4.4, so 15; raw 110 gives about 137.9, limited to 125.
    if (x < 15.0f)
        return 15;
    if (x > toHighest)
        return static_cast<uint8_t>(toHighest);
    return static_cast<uint8_t>(std::roundf(x));
}
} // namespace

uint8_t ToneVolumeUiToRaw(uint8_t value)
{
    return Rescale(value, 110.0f, 85.0f, 100.0f);
}

uint8_t ToneVolumeRawToUi(uint8_t level)
{
    return Rescale(level, 85.0f, 110.0f, 125.0f);
}

AapToneVolumeCapability::AapToneVolumeCapability(AapDevice& device)
    : AapWatcherCapability(AapSettings::ToneVolume.key, false, device)
{
}

void AapToneVolumeCapability::OnReport(uint8_t level)
{
    const uint8_t ui = ToneVolumeRawToUi(level);
    // Only a changed client value logs and fires, so two levels that round to the same UI value
    // count once.
    if (!StoreAndShow(value, ui))
        return;
    Logger::Log(LogLevel::Info, "%s updated: r:%d ui:%d", name.c_str(), level, ui);
    Changed.Fire(*this);
}

nlohmann::json AapToneVolumeCapability::GetValueJson() const
{
    return {{"selected", Load(value)}};
}

void AapToneVolumeCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const auto requested = ReadSelectedInteger(capabilities, name, name, AapSettings::ToneVolume.lowest,
                                               AapSettings::ToneVolume.highest);
    if (!requested)
        return;
    const auto ui = static_cast<uint8_t>(*requested);
    const uint8_t level = ToneVolumeUiToRaw(ui);
    SendRequest(AapSetToneVolume(level));
    if (Store(value, ui))
    {
        Logger::Log(LogLevel::Info, "%s updated: r:%d ui:%d", name.c_str(), level, ui);
        Changed.Fire(*this);
    }
    // The Debug line shows the level sent, for example 58 for a request of 70.
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %d", name.c_str(), level);
}
} // namespace HushwaverCore
