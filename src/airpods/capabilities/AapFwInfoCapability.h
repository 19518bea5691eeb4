#pragma once

#include "airpods/AapCapability.h"
#include "airpods/AapStatusWatchers.h"
#include "core/Event.h"

namespace HushwaverCore
{
// "firmwareInfo": the names, serial numbers and versions the earbuds report.
// The texts come from the earbuds as they are; they may hold any bytes, and
// whatever serialises them must cope with text that is not UTF-8.
class AapFwInfoCapability : public AapCapability
{
public:
    explicit AapFwInfoCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void WriteJson(JsonWriter& writer) const override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnAapData(const std::vector<uint8_t>& packet) override;

private:
    void OnFwInfo(const AapFwInfo& received);

    AapFwInfo info; // under stateMutex: written on the reader thread, read for JSON
    AapFwInfoWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
