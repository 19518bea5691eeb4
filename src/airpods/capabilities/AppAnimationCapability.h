#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "airpods/AapCapability.h"
#include "airpods/AapStatusWatchers.h"
#include "airpods/ProximityPairing.h"
#include "bluetooth/BleAdvertisingService.h"
#include "core/Event.h"

namespace HushwaverCore
{
// "animation": learns the earbuds' keys over AAP and stores them, recognises
// the earbuds' own proximity-pairing advertisements and fires
// AapDevice::AnimationTriggered when the popup is to be shown, updated or
// hidden. It never reports a value and ignores "SetCapabilities" input.
class AppAnimationCapability : public AapCapability
{
public:
    explicit AppAnimationCapability(AapDevice& device);

    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnAapData(const std::vector<uint8_t>& packet) override;

    void OnPrivateKeys(const AapPrivateKeysArgs& keys);
    void OnAdvertisement(const BleAdertisingData& advertisement);
    void OnConnected(bool connected);
    void TriggerAnimation(const ProximityPairingData& data);

private:
    // Stores a setting; a save that fails is logged (never with the value) and
    // the value stays in memory.
    void StoreString(const char* key, const std::string& value);
    void StoreInt(const char* key, int64_t value);

    std::mutex mutex; // guards everything below
    bool colorStored = false;
    std::optional<ProximityPairingData> cache;
    std::string shownAddress;
    std::string irk;
    std::string enc;

    AapPrivateKeysWatcher keysWatcher;
    Subscription keys;
};
} // namespace HushwaverCore
