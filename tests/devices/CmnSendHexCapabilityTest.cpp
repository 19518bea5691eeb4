// "sendHex" is built but no device kind creates it; given to a device it
// sends the bytes of a hexadecimal text as they are.

#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "devices/CmnSendHexCapability.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverTests;
using HushwaverRigs::OutputCapture;
using HushwaverCore::CmnSendHexCapability;
using HushwaverCore::IsHexString;
using nlohmann::json;

// Only non-empty, even-length text made entirely of hex digits, in either case, passes; an odd
// length, a non-hex letter, a "0x" prefix and a leading space all fail.
TEST(IsHexString, EvenLengthTextOfHexDigitsOnly)
{
    const std::pair<const char*, bool> cases[] = {
        {"0a1B", true}, {"00", true}, {"ABCDEFabcdef0123456789", true}, {"", false},
        {"0a1", false}, {"0g", false},  {"0x0a", false},                  {" 0a", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(IsHexString(text), expected) << '"' << text << '"';
}

TEST(CmnSendHexCapability, SendsTheBytesAndRejectsAnythingElse)
{
    OutputCapture log;
    DeviceRig rig;
    TestHeadset headset;
    headset.connected = true;
    // A simulated L2CAP peer for the headset's address, which the device connects to and which
    // records the packets it receives.
    auto peer = HushwaverRigs::SimulatedPeer::L2cap(rig.StandInDir(), headset.address, 0x1001);
    auto device = TestDevice::Create(rig.AddHeadset(headset), std::make_shared<FakeCards>(), rig.settings, {});
    ASSERT_TRUE(peer->WaitForConnection());
    // Built directly on the device, since no device kind creates it.
    CmnSendHexCapability sendHex(*device);

    const std::string noValue = "ERR Error: CmnSendHexCapability::SetFromJson got no value or value is not a string";
    const std::string invalid = "ERR Error: CmnSendHexCapability::SetFromJson got invalid hex data";
    // A non-string "selected" or a bare string gives the "no value" error; an empty, odd-length or
    // non-hex string gives "invalid hex data".
    const std::pair<json, std::string> rejected[] = {
        {{{"sendHex", {{"selected", 10}}}}, noValue},
        {{{"sendHex", "0a1b"}}, noValue},
        {{{"sendHex", {{"selected", ""}}}}, invalid},
        {{{"sendHex", {{"selected", "0a1"}}}}, invalid},
        {{{"sendHex", {{"selected", "0g"}}}}, invalid},
    };
    for (const auto& [request, line] : rejected)
    {
        const size_t before = log.Out().size();
        sendHex.SetFromJson(request);
        // The search starts at the earlier log length, so only the line from this call counts.
        EXPECT_NE(log.Out().find(line + "\n", before), std::string::npos) << request.dump();
    }
    // A request without a "sendHex" member must be ignored; the single packet checked below proves
    // nothing was sent for it.
    sendHex.SetFromJson({{"anc", {{"selected", "0a1b"}}}});

    sendHex.SetFromJson({{"sendHex", {{"selected", "0a1B"}}}});
    ASSERT_TRUE(peer->WaitForPackets(1));
    // "0a1B" becomes exactly the two bytes 0x0a and 0x1b.
    EXPECT_EQ(peer->Packets(), (std::vector<std::vector<uint8_t>>{{0x0a, 0x1b}})) << "only the valid text was sent";
    // Sending does not make the capability available, so its JSON stays null.
    EXPECT_FALSE(sendHex.available);
    EXPECT_TRUE(sendHex.GetAsJson().is_null());
}
