// The device JSON and the per-device settings table.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "handsfree/BhfDevice.h"
#include "rigs/DeviceJson.h"

using namespace HushwaverTests;
using HushwaverCore::BhfDevice;
using nlohmann::json;

namespace
{
// Builds a BhfDevice, not a TestDevice, from the rig's default headset. That headset is
// disconnected, its address is 00:11:22:33:44:55 and its modalias is v004Cp2014.
class DeviceSettingsAndJson : public testing::Test
{
protected:
    std::shared_ptr<BhfDevice> Make()
    {
        // The brace list has the same shape TestDevice passes to Device: cards, settings, then two
        // nulls.
        return BhfDevice::Create(rig.AddHeadset(headset),
                                 {std::make_shared<FakeCards>(), rig.settings, nullptr, nullptr});
    }

    // Reads back the whole settings file, so the test can check what was written to disk rather
    // than what is held in memory.
    std::string SettingsFile()
    {
        std::ifstream file(rig.settings->GetPath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    DeviceRig rig;
    TestHeadset headset;
};
} // namespace

// vendor 76 and model 8212 are the hexadecimal 004C and 2014 taken from the modalias. Keys come
// out in name order.
TEST_F(DeviceSettingsAndJson, DeviceJsonWithoutAvailableCapabilities)
{
    auto device = Make();
    EXPECT_EQ(HushwaverCore::ToJsonText(DeviceJson(*device)),
              R"({"address":"00:11:22:33:44:55","capabilities":{},"color":0,"connected":false,)"
              R"("model":8212,"name":"Test Headset","vendor":76})");
}

// Trace: "zeta" has two entries, and only the first is available, so the first one shows. "alpha"
// has two available entries, and the later one, {"z":[1,2]} with readonly true, shows. "mid" is
// unavailable and absent. Each shown value gains a "readonly" key.
TEST_F(DeviceSettingsAndJson, CapabilitiesAreMergedInNameOrderAndLeftOutOfTheShortForm)
{
    // A capability whose value a test sets directly.
    class ValueCapability : public HushwaverCore::Capability
    {
    public:
        ValueCapability(const std::string& name, bool readonly, json value, bool available)
            : Capability(name, readonly), value(std::move(value))
        {
            // available is a base member, so it is set in the body after Capability's constructor
            // has run.
            this->available = available;
        }
        json GetValueJson() const override { return value; }
        json value;
    };
    auto device = Make();
    device->capabilities.push_back(std::make_unique<ValueCapability>("zeta", true, json{{"b", 1}, {"a", "\n"}}, true));
    device->capabilities.push_back(std::make_unique<ValueCapability>("alpha", false, nullptr, true));
    device->capabilities.push_back(std::make_unique<ValueCapability>("mid", true, json{{"x", 1}}, false));
    device->capabilities.push_back(std::make_unique<ValueCapability>("alpha", true, json{{"z", {1, 2}}}, true));
    device->capabilities.push_back(std::make_unique<ValueCapability>("zeta", true, json{{"c", 2}}, false));

    EXPECT_EQ(HushwaverCore::ToJsonText(DeviceJson(*device)),
              R"({"address":"00:11:22:33:44:55","capabilities":{"alpha":{"readonly":true,"z":[1,2]},)"
              R"("zeta":{"a":"\n","b":1,"readonly":true}},"color":0,"connected":false,)"
              R"("model":8212,"name":"Test Headset","vendor":76})")
        << "of two available with one name the later shows; unavailable ones not at all";
    std::string text;
    HushwaverCore::JsonWriter writer(text);
    // Passing false writes the short form, with the capabilities key left out entirely.
    device->WriteJson(writer, false);
    EXPECT_EQ(text, R"({"address":"00:11:22:33:44:55","color":0,"connected":false,)"
                    R"("model":8212,"name":"Test Headset","vendor":76})");
}

TEST_F(DeviceSettingsAndJson, ColorComesFromTheDeviceTableWhenItIsAnInteger)
{
    auto device = Make();
    struct Case
    {
        const char* label;
        std::function<void()> store;
        int64_t expected;
    };
    const std::string section = "00_11_22_33_44_55";
    // The cases run in order on the same key and each one overwrites it. Only the integer gives a
    // color; a string, float or boolean gives 0.
    const Case cases[] = {
        {"integer", [&] { rig.settings->Set(section, "color", int64_t{3}); }, 3},
        {"string", [&] { rig.settings->Set(section, "color", std::string("3")); }, 0},
        {"float", [&] { rig.settings->Set(section, "color", 3.5); }, 0},
        {"boolean", [&] { rig.settings->Set(section, "color", true); }, 0},
        {"another device's table", [&] {
             // The last case leaves a string in this device's table and an integer in another
             // device's table. The result of 0 shows the lookup uses only this device's section.
             rig.settings->Set(section, "color", std::string("x"));
             rig.settings->Set("66_77_88_99_AA_BB", "color", int64_t{5});
         }, 0},
    };
    EXPECT_EQ(DeviceJson(*device)["color"], 0) << "missing";
    for (const auto& c : cases)
    {
        c.store();
        EXPECT_EQ(DeviceJson(*device)["color"], c.expected) << c.label;
    }
}

TEST_F(DeviceSettingsAndJson, TypedGettersGiveNothingForAMissingKeyOrAnotherType)
{
    auto device = Make();
    // The section is the address with ':' replaced by '_'.
    EXPECT_EQ(device->GetSettingsSection(), "00_11_22_33_44_55");
    // Before any Set the table does not exist. The getter then returns an empty optional rather
    // than failing.
    EXPECT_FALSE(device->GetIntSetting("level")) << "no table yet";

    const std::string section = "00_11_22_33_44_55";
    rig.settings->Set(section, "int", int64_t{-7});
    rig.settings->Set(section, "float", 1.5);
    rig.settings->Set(section, "text", std::string("abc"));
    rig.settings->Set(section, "flag", true);

    struct Case
    {
        const char* key;
        std::optional<int64_t> asInt;
        std::optional<bool> asBool;
        std::optional<std::string> asString;
    };
    // Nothing is converted: the float gives no int, and each getter answers only for keys of its
    // own type.
    const Case cases[] = {
        {"int", -7, std::nullopt, std::nullopt},
        {"float", std::nullopt, std::nullopt, std::nullopt},
        {"text", std::nullopt, std::nullopt, "abc"},
        {"flag", std::nullopt, true, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(device->GetIntSetting(c.key), c.asInt) << c.key;
        EXPECT_EQ(device->GetBoolSetting(c.key), c.asBool) << c.key;
        EXPECT_EQ(device->GetStringSetting(c.key), c.asString) << c.key;
    }
}

TEST_F(DeviceSettingsAndJson, SettersCreateTheDeviceTableSaveAndAnnounce)
{
    auto device = Make();
    std::vector<std::string> updates;
    // Records each announcement as "section.key", to check both the order and the section the
    // setters write into.
    rig.settings->SettingUpdated.Subscribe([&](unsigned long, const HushwaverCore::UpdatedSettingNotification& n) {
        updates.push_back(std::string(n.section) + "." + std::string(n.key));
    });

    device->SetBoolSetting("ear_pause_media", true);
    device->SetIntSetting("aap_anc_off_mode", 2);
    device->SetStringSetting("irk", "00112233445566778899aabbccddeeff");

    // One announcement per setter, in call order, each in the device's own section, which the
    // first setter creates.
    EXPECT_EQ(updates, (std::vector<std::string>{"00_11_22_33_44_55.ear_pause_media",
                                                 "00_11_22_33_44_55.aap_anc_off_mode", "00_11_22_33_44_55.irk"}));
    EXPECT_EQ(device->GetBoolSetting("ear_pause_media"), true);
    EXPECT_EQ(device->GetIntSetting("aap_anc_off_mode"), 2);
    EXPECT_EQ(device->GetStringSetting("irk"), "00112233445566778899aabbccddeeff");

    const std::string file = SettingsFile();
    EXPECT_NE(file.find("[00_11_22_33_44_55]"), std::string::npos) << file;
    // The integer is saved unquoted under the device's table header.
    EXPECT_NE(file.find("aap_anc_off_mode = 2"), std::string::npos) << file;
}
