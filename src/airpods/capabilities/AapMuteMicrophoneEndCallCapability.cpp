/*
 * Holds the end-call gesture the earbuds report and sends requests to change it. The shown value
 * changes only in OnReport; SetFromJson only sends a request, so a change shows up once the
 * earbuds report it back.
 */
#include "airpods/capabilities/AapMuteMicrophoneEndCallCapability.h"

#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
AapMuteMicrophoneEndCallCapability::AapMuteMicrophoneEndCallCapability(AapDevice& device)
    : AapWatcherCapability(AapSettings::MuteMicrophoneEndCall.key, false, device)
{
}

void AapMuteMicrophoneEndCallCapability::OnReport(AapMuteMicrophoneEndCallMode mode)
{
    // The mute-microphone gesture in the high byte follows from this one.
    const auto endCall = static_cast<uint8_t>(mode & 0xff);
    // When StoreAndShow returns false, the method ends here with no log line and no Changed event.
    if (!StoreAndShow(gesture, endCall))
        return;
    Logger::Log(LogLevel::Info, "%s updated: %s", name.c_str(), AapEndCallGestureToText(endCall));
    Changed.Fire(*this);
}

nlohmann::json AapMuteMicrophoneEndCallCapability::GetValueJson() const
{
    return {{"selected", Load(gesture)}};
}

void AapMuteMicrophoneEndCallCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const auto requested =
        ReadSelectedInteger(capabilities, name, name, AapSettings::MuteMicrophoneEndCall.lowest,
                            AapSettings::MuteMicrophoneEndCall.highest);
    // When ReadSelectedInteger yields nothing, no request goes out.
    if (!requested)
        return;
    // The cast keeps the low byte of a value read between the setting's lowest and highest.
    const auto endCall = static_cast<uint8_t>(*requested);
    // gesture is not stored here; it changes when the earbuds' report arrives in OnReport.
    SendRequest(AapSetMuteMicrophoneEndCall(endCall));
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %s", name.c_str(), AapEndCallGestureToText(endCall));
}
} // namespace HushwaverCore
