#pragma once

#include <cstdint>

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// The client's tone volume (15..125) to the earbuds' level (15..100) and
// back, in single-precision arithmetic, limited to the target scale and
// rounded half away from zero. Not inverse to each other: UI 70 gives level
// 58, which gives UI 71.
uint8_t ToneVolumeUiToRaw(uint8_t value);
uint8_t ToneVolumeRawToUi(uint8_t level);

// "toneVolume": the volume of the earbuds' own tones on the client's scale.
// A request is stored at once (still hidden until the earbuds report).
class AapToneVolumeCapability final : public AapWatcherCapability<AapToneVolumeWatcher>
{
public:
    explicit AapToneVolumeCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

private:
    void OnReport(uint8_t level) override;

    uint8_t value = 0; // under stateMutex; 0: nothing reported or asked for yet
};
} // namespace HushwaverCore
