/*
 * Learns the earbuds' key material from AAP packets, keeps it in memory and in the device
 * settings, and uses it to pick out and decode the earbuds' own proximity-pairing advertisements.
 * AAP data passes through keysWatcher, whose event reaches OnPrivateKeys. Advertisements and
 * connection changes arrive from device events subscribed in the constructor. OnAdvertisement
 * compares each decoded record with the cached one and tracks which advertiser address is being
 * shown, and TriggerAnimation turns a chosen record into JSON on AnimationTriggered. One mutex
 * guards the shared state, while settings stores and event fires run outside it.
 */
#include "airpods/capabilities/AppAnimationCapability.h"

#include <exception>

#include "airpods/AapDevice.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Hex.h"
#include "core/Logger.h"
#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
// Keys saved in an earlier run are restored, so advertisements can be decoded before AAP delivers
// the keys again. colorStored only records whether a colour setting already exists, which keeps
// the colour from being saved twice.
AppAnimationCapability::AppAnimationCapability(AapDevice& device) : AapCapability("animation", false, device)
{
    if (auto stored = device.GetStringSetting("enc"))
        enc = *stored;
    if (auto stored = device.GetStringSetting("irk"))
        irk = *stored;
    colorStored = device.GetIntSetting("color").has_value();

    ListenUntilEnd(device.AdvertisingDataReceived.SubscribeScoped(
        [this](unsigned long, const BleAdertisingData& advertisement) { OnAdvertisement(advertisement); }));
    ListenUntilEnd(device.ConnectedChanged.SubscribeScoped([this](unsigned long, bool value) { OnConnected(value); }));
    keys = keysWatcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, AapPrivateKeysArgs received) { OnPrivateKeys(received); });
}

void AppAnimationCapability::SetFromJson(const nlohmann::json&)
{
}

void AppAnimationCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    // Every AAP packet goes to the watcher; its ValueReceived event, subscribed in the
    // constructor, is what reaches OnPrivateKeys.
    keysWatcher.ProcessData(packet);
}

void AppAnimationCapability::StoreString(const char* key, const std::string& value)
{
    try
    {
        device.SetStringSetting(key, value);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to save the device setting %s: %s", key, e.what());
    }
}

void AppAnimationCapability::StoreInt(const char* key, int64_t value)
{
    try
    {
        device.SetIntSetting(key, value);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to save the device setting %s: %s", key, e.what());
    }
}

void AppAnimationCapability::OnPrivateKeys(const AapPrivateKeysArgs& keys)
{
    // The hex text is built before taking the lock, so the lock covers only the two assignments;
    // this is the same form the constructor reads back.
    const std::string irkText = ToHex(keys.irk);
    const std::string encText = ToHex(keys.enc);
    {
        std::lock_guard lock(mutex);
        irk = irkText;
        enc = encText;
    }
    // If a save fails, the new keys are still used for the rest of this run.
    StoreString("irk", irkText);
    StoreString("enc", encText);
}

void AppAnimationCapability::OnAdvertisement(const BleAdertisingData& advertisement)
{
    std::string irkCopy, encCopy;
    {
        std::lock_guard lock(mutex);
        irkCopy = irk;
        encCopy = enc;
    }
    // Without both keys nothing can be resolved or decoded, so advertisements are dropped until
    // OnPrivateKeys or the stored settings supply them.
    if (irkCopy.empty() || encCopy.empty())
        return;

    const uint16_t vendorId = device.GetVendorId();
    const uint16_t productId = device.GetProductId();
    const auto manufacturerData = advertisement.manufacturerData;
    for (const auto& [companyId, bytes] : manufacturerData)
    {
        // An entry must carry the device's vendor id as company id, hold at least 27 bytes and
        // start with 0x07. Its address is then resolved with the copied irk, outside the lock.
        if (companyId != vendorId || bytes.size() < 27 || bytes[0] != 0x07)
            continue;
        if (!IsAddressResolvedByIrk(advertisement.address, irkCopy))
            continue;

        std::optional<ProximityPairingData> trigger;
        bool storeColor = false;
        {
            std::lock_guard lock(mutex);
            // Parsing runs under the lock because the result is compared with cache. A failed
            // parse, or a record equal to the cached one, skips the entry, so repeated identical
            // advertisements fire nothing.
            auto result = ParseProximityPairing(bytes, productId, encCopy);
            if (!result || (cache && *cache == *result))
                continue;
            // show == 1 with nothing shown starts a popup for this address, later changes from
            // that same address update it, and other addresses are ignored. Any other show value
            // ends a shown popup, whichever address sends it. When nothing is shown, such a record
            // is dropped without touching cache.
            if (result->show == 1)
            {
                if (shownAddress.empty())
                {
                    shownAddress = advertisement.address;
                    cache = result;
                    // The colour is saved with the first popup only, and only if no colour setting
                    // existed at construction.
                    if (!colorStored)
                    {
                        colorStored = true;
                        storeColor = true;
                    }
                    Logger::Log(LogLevel::Critical, "%s\n%s", advertisement.address.c_str(),
                                ProximityPairingToText(*cache).c_str());
                    trigger = result;
                }
                else if (shownAddress == advertisement.address)
                {
                    cache = result;
                    Logger::Log(LogLevel::Critical, "Updating animation");
                    trigger = result;
                }
            }
            else if (!shownAddress.empty())
            {
                shownAddress.clear();
                cache = result;
                Logger::Log(LogLevel::Critical, "%s\n%s", advertisement.address.c_str(),
                            ProximityPairingToText(*result).c_str());
                Logger::Log(LogLevel::Critical, "Waiting animation true");
                trigger = result;
            }
        }
        // The store fires SettingUpdated, so it runs outside the lock.
        if (storeColor)
            StoreInt("color", trigger->color);
        if (trigger)
            TriggerAnimation(*trigger);
    }
}

void AppAnimationCapability::OnConnected(bool)
{
    // A connection change in either direction repeats the cached popup while one is shown; the
    // copy lets TriggerAnimation run outside the lock.
    std::optional<ProximityPairingData> copy;
    {
        std::lock_guard lock(mutex);
        if (cache && cache->show == 1 && !shownAddress.empty())
        {
            copy = cache;
            Logger::Log(LogLevel::Critical, "Connection animation");
        }
    }
    if (copy)
        TriggerAnimation(*copy);
}

void AppAnimationCapability::TriggerAnimation(const ProximityPairingData& data)
{
    // The record is joined with the device's current info: show becomes a bool, and the batteries
    // pass through a fresh DeviceBatteryState to get their JSON form.
    const auto info = device.GetDeviceInfo();
    DeviceBatteryState battery(false);
    battery.Update(data.batteries);
    nlohmann::json animation = {
        {"address", info->GetAddress()},
        {"name", info->GetName()},
        {"model", device.GetProductId()},
        {"vendor", device.GetVendorId()},
        {"connected", info->IsConnected()},
        {"color", data.color},
        {"show", data.show != 0},
        {"battery", battery.GetAsJson()},
    };
    device.AnimationTriggered.Fire(nlohmann::json{{"animation", animation}});
}
} // namespace HushwaverCore
