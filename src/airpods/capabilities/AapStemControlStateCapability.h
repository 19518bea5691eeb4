#pragma once

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "stemControlState": the last press on an earbud's stem, {"press", "bud"}.
// Read-only. Every press the earbuds report is a change of its own, also one
// that repeats the last.
class AapStemControlStateCapability final : public AapWatcherCapability<AapStemControlStateWatcher>
{
public:
    explicit AapStemControlStateCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;

private:
    void OnReport(AapStemControlState state) override;

    AapStemControlState last{0, 0}; // under stateMutex
};
} // namespace HushwaverCore
