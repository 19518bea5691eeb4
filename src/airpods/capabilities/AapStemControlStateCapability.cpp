/*
 * Keeps the last stem press the earbuds reported and shows it as {"press", "bud"}. Each report is
 * stored, marks the capability available and fires Changed, without being compared to the previous
 * press.
 */
#include "airpods/capabilities/AapStemControlStateCapability.h"

#include "core/Logger.h"

namespace HushwaverCore
{
AapStemControlStateCapability::AapStemControlStateCapability(AapDevice& device)
    : AapWatcherCapability("stemControlState", true, device)
{
}

void AapStemControlStateCapability::OnReport(AapStemControlState state)
{
    {
        std::lock_guard lock(stateMutex);
        last = state;
        available = true;
    }
    Logger::Log(LogLevel::Info, "StemControlState updated: %s, %s", AapStemPressToText(state.press),
                AapStemBudToText(state.bud));
    Changed.Fire(*this);
}

nlohmann::json AapStemControlStateCapability::GetValueJson() const
{
    // Before any report this gives press 0 and bud 0.
    const AapStemControlState state = Load(last);
    return {{"press", state.press}, {"bud", state.bud}};
}
} // namespace HushwaverCore
