#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "core/Event.h"
#include "devices/Capability.h"
#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
// "battery" of any kind: the headset's batteries, kept with caching on. It
// becomes available with the first report that changes them and fires
// Changed with every such report; Reset forgets them. A kind derives its
// battery from it over the capability base of its protocol (Capability for
// none) and feeds it with UpdateBattery.
template <typename Base = Capability>
class BatteryCapability : public Base
{
    static_assert(std::is_base_of_v<Capability, Base>);

public:
    nlohmann::json GetValueJson() const override { return batteryState.GetAsJson(); }
    void WriteJson(JsonWriter& writer) const override { batteryState.WriteJson(writer, this->readonly); }

    void Reset() override
    {
        batteryState.Reset();
        Base::Reset();
    }

protected:
    // The arguments that follow the name and "readonly" in Base's constructor.
    template <typename... Args>
    explicit BatteryCapability(Args&&... args) : Base("battery", true, std::forward<Args>(args)...)
    {
    }

    void UpdateBattery(const std::vector<DeviceBatteryData>& records) { batteryState.Update(records); }

    // Called after Changed for every report that changed the batteries.
    virtual void OnBatteryChanged() {}

private:
    DeviceBatteryState batteryState{true};
    Subscription batteryChanged =
        batteryState.BatteryChanged.SubscribeScoped([this](unsigned long, const std::vector<DeviceBatteryData>&) {
            this->available = true;
            this->Changed.Fire(*this);
            OnBatteryChanged();
        });
};
} // namespace HushwaverCore
