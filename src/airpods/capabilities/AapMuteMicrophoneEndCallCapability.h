#pragma once

#include <cstdint>

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "endCall": the press that ends a call, 2 double or 3 single, as the earbuds
// report it. A request asks for it and gives muting the microphone the other
// press; the value follows the earbuds' report.
class AapMuteMicrophoneEndCallCapability final : public AapWatcherCapability<AapMuteMicrophoneEndCallWatcher>
{
public:
    explicit AapMuteMicrophoneEndCallCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

private:
    void OnReport(AapMuteMicrophoneEndCallMode mode) override;

    uint8_t gesture = 0; // under stateMutex: the end-call gesture
};
} // namespace HushwaverCore
