// PixelBudsDevice against simulated Pixel Buds behind the Bluetooth stand-in:
// the channel probe, the Maestro channel and the first requests, call ids,
// frames the device cannot use, a link lost mid-frame, and destruction while
// the earbuds keep talking (run under AddressSanitizer by the test script).

#include <optional>

#include "PixelBudsDeviceRig.h"
#include "rigs/DeviceJson.h"

using namespace HushwaverTests;
using namespace PixelBytes;

namespace
{
std::string Describe(const std::vector<SimulatedPixelBuds::Received>& frames)
{
    std::string text;
    for (const auto& f : frames)
        text += "connection " + std::to_string(f.connection) + " address " + std::to_string(f.address) +
                " method " + std::to_string(f.rpc.method) + " call " + std::to_string(f.rpc.callId) + "\n";
    return text;
}

bool IsProbeAnswer(const PwRpcPacket& p)
{
    return p.methodId == GetSoftwareInfo && p.type == ResponseType;
}

// The three requests that follow a resolution, as the earbuds receive them.
void ExpectInitialRequests(SimulatedPixelBuds& buds, uint32_t channel, int connection)
{
    std::vector<SimulatedPixelBuds::Received> requests;
    for (const auto& frame : buds.ReceivedFrames())
        if (frame.connection == connection && frame.rpc.method != GetSoftwareInfo)
            requests.push_back(frame);
    ASSERT_EQ(requests.size(), 3u) << Describe(buds.ReceivedFrames());
    const uint32_t methods[] = {BatteryState, SettingUpdates, ReadSetting};
    const Bytes payloads[] = {{}, {}, ReadAncPayload};
    for (size_t i = 0; i < 3; ++i)
    {
        const auto& frame = requests[i];
        EXPECT_TRUE(frame.valid);
        EXPECT_EQ(frame.address, *ChannelAddress(channel)) << i;
        EXPECT_EQ(frame.control, 3) << i;
        const Rpc expected{RequestType, channel, Maestro, methods[i], payloads[i], 0, static_cast<uint32_t>(i + 1)};
        EXPECT_EQ(frame.rpc, expected) << "request " << i << ": " << HexText(EncodeRpc(frame.rpc));
    }
}

TEST_F(PixelBudsDeviceTest, StartDataIsThreeProbesForEveryProduct)
{
    for (uint16_t product : {0x3003, 0x3004, 0x3005, 0x3006})
    {
        Make(product);
        EXPECT_EQ(device->startData, std::vector<Bytes>(3, ProbeFrame)) << product;
        Destroy();
    }
}

TEST_F(PixelBudsDeviceTest, UnansweredProbesStopAfterThree)
{
    buds.AnswerProbesOn(std::nullopt);
    Make();
    Connect();
    ASSERT_TRUE(buds.WaitForRpcs(3, GetSoftwareInfo));
    // The start data is over once BlueZ's report has been handled.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("_client started from PropertiesChanged"); }));
    EXPECT_EQ(buds.ReceivedBytes(), Concat(Concat(ProbeFrame, ProbeFrame), ProbeFrame));
    EXPECT_FALSE(device->IsStartDataNoLongerNeeded());

    // A late answer still resolves the channel; nothing was probed meanwhile.
    ASSERT_TRUE(buds.SendRaw(Answer(ResponseType, 18, GetSoftwareInfo, {}, 0xffffffff)));
    ASSERT_TRUE(buds.WaitForRpcs(6));
    EXPECT_EQ(buds.ReceivedRpcs(GetSoftwareInfo).size(), 3u);
    ExpectInitialRequests(buds, 18, 1);
}

class PixelBudsChannelTest : public PixelBudsDeviceTest, public testing::WithParamInterface<uint32_t>
{
};

TEST_P(PixelBudsChannelTest, TheFirstAnswerResolvesTheChannelAndTheStateIsAskedFor)
{
    const uint32_t channel = GetParam();
    buds.AnswerProbesOn(channel);
    Make();
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; })) << Describe(buds.ReceivedFrames());
    ExpectInitialRequests(buds, channel, 1);
    EXPECT_LE(Sent(GetSoftwareInfo).size(), 3u);
    EXPECT_TRUE(device->IsStartDataNoLongerNeeded());
    EXPECT_TRUE(log.Contains("INF Test Pixel Buds: maestro channel resolved: " + std::to_string(channel)));
    // The answer itself reaches the listeners too.
    ASSERT_TRUE(WaitForFired([&](const PwRpcPacket& p) { return IsProbeAnswer(p) && p.channelId == channel; }));
}

INSTANTIATE_TEST_SUITE_P(Channels, PixelBudsChannelTest, testing::Values(18u, 23u, 27u));

TEST_F(PixelBudsDeviceTest, AnswersThatResolveNothing)
{
    // On a channel without an address: a warning per answer, and probing goes on.
    buds.AnswerProbesOn(17);
    Make();
    Connect();
    ASSERT_TRUE(buds.WaitForRpcs(3, GetSoftwareInfo));
    ASSERT_TRUE(WaitUntil([&] {
        return log.Count("WRN Test Pixel Buds: ignoring GetSoftwareInfo answer on unknown maestro channel 17") == 3;
    })) << log.Out();
    EXPECT_FALSE(device->IsStartDataNoLongerNeeded());

    // A streamed answer and one of another service resolve nothing either.
    ASSERT_TRUE(buds.SendRaw(Answer(StreamType, 18, GetSoftwareInfo, {})));
    ASSERT_TRUE(buds.SendRaw(RpcFrame({ResponseType, 18, 0x12345678, GetSoftwareInfo, {}, 0, 0})));
    ASSERT_TRUE(WaitForFired([](const PwRpcPacket& p) { return p.serviceId == 0x12345678; }));
    EXPECT_EQ(Fired().size(), 5u);
    EXPECT_FALSE(device->IsStartDataNoLongerNeeded());

    // Requests are dropped, without using a call id.
    device->SendRpc(WriteSetting, AncPayload(3));
    EXPECT_TRUE(log.Contains("DBG Test Pixel Buds: rpc is not sent, maestro channel is unknown"));
    EXPECT_EQ(buds.ReceivedRpcs().size(), 3u);

    ASSERT_TRUE(buds.SendRaw(Answer(ResponseType, 18, GetSoftwareInfo, {})));
    ASSERT_TRUE(buds.WaitForRpcs(6));
    ExpectInitialRequests(buds, 18, 1);
}

TEST_F(PixelBudsDeviceTest, ALaterAnswerKeepsTheChannelAndCallIdsGoOn)
{
    buds.AnswerProbesOn(18);
    Make();
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));

    ASSERT_TRUE(buds.SendRaw(Answer(ResponseType, 23, GetSoftwareInfo, {})));
    ASSERT_TRUE(WaitForFired([](const PwRpcPacket& p) { return IsProbeAnswer(p) && p.channelId == 23; }));
    device->SendRpc(WriteSetting, AncPayload(2));
    ASSERT_TRUE(WaitUntil([&] { return Sent(WriteSetting).size() == 1; }));
    const auto frames = buds.ReceivedFrames();
    EXPECT_EQ(frames.back().address, 0xa80u);
    EXPECT_EQ(frames.back().rpc, (Rpc{RequestType, 18, Maestro, WriteSetting, AncPayload(2), 0, 4}));
}

TEST_F(PixelBudsDeviceTest, ANewLinkProbesAgainAndCallIdsStartAtOne)
{
    buds.AnswerProbesOn(18);
    Make();
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));
    device->SendRpc(WriteSetting, AncPayload(2));
    ASSERT_TRUE(WaitUntil([&] { return Sent(WriteSetting).size() == 1; }));

    buds.AnswerProbesOn(23);
    buds.DropLink();
    ASSERT_TRUE(buds.WaitForConnectionCount(2, std::chrono::seconds(8))) << log.Out();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting, 2).size() == 1; }, std::chrono::seconds(8)));
    ExpectInitialRequests(buds, 23, 2);
    EXPECT_GE(Sent(GetSoftwareInfo, 2).size(), 1u);
}

TEST_F(PixelBudsDeviceTest, AFrameCutByALostLinkIsNotJoinedToTheNextLink)
{
    buds.AnswerProbesOn(18);
    buds.SetBattery({}); // no battery answer but the one cut below
    Make();
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));

    // A battery answer no other frame carries: left at 7 percent.
    const Bytes marked = Answer(StreamType, 18, BatteryState, {0x32, 0x04, 0x12, 0x02, 0x08, 0x07});
    const size_t cut = marked.size() / 2;
    ASSERT_TRUE(buds.SendRaw(Bytes(marked.begin(), marked.begin() + cut)));
    // The stream may hand the half over together with what came before it:
    // its bytes are in a read line, though not always at its start.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(HushwaverCore::ToHex(marked.data(), cut)); }));

    // The next link sends the rest first: it must not complete the old frame.
    buds.AnswerProbesOn(std::nullopt);
    buds.DropLink();
    ASSERT_TRUE(buds.WaitForConnectionCount(2, std::chrono::seconds(8)));
    ASSERT_TRUE(buds.SendRaw(Bytes(marked.begin() + cut, marked.end())));
    ASSERT_TRUE(buds.SendRaw(Answer(ResponseType, 19, GetSoftwareInfo, {})));
    ASSERT_TRUE(WaitForFired([](const PwRpcPacket& p) { return IsProbeAnswer(p) && p.channelId == 19; }));
    for (const auto& packet : Fired())
        EXPECT_NE(packet.methodId, BatteryState) << packet.ToString();
    EXPECT_FALSE(CapabilityJson("battery").is_object());
}

TEST_F(PixelBudsDeviceTest, FramesThatHoldNoUsablePacket)
{
    buds.AnswerProbesOn(std::nullopt);
    Make();
    Connect();
    ASSERT_TRUE(buds.WaitForConnectionCount(1));
    ASSERT_TRUE(buds.SendRaw(Frame(0xa80, 1, EncodeRpc({ResponseType, 18, Maestro, GetSoftwareInfo, {}, 0, 0}))));
    ASSERT_TRUE(buds.SendRaw(Frame(0xa80, 3, {0x07})));
    ASSERT_TRUE(buds.SendRaw(Frame(0xa80, 3, {})));
    // A broken check is the framing's own business: logged and dropped there.
    Bytes broken = Answer(ResponseType, 18, GetSoftwareInfo, {});
    broken[broken.size() - 2] ^= 0x01;
    ASSERT_TRUE(buds.SendRaw(broken));
    ASSERT_TRUE(buds.SendRaw(Answer(StreamType, 18, SettingUpdates, AncPayload(1))));

    ASSERT_TRUE(WaitForFired([](const PwRpcPacket& p) { return p.methodId == SettingUpdates; }));
    EXPECT_TRUE(log.Contains("DBG Test Pixel Buds: unexpected hdlc control byte 1"));
    EXPECT_TRUE(log.Contains("DBG Test Pixel Buds: hdlc frame does not hold a valid rpc packet"));
    EXPECT_TRUE(log.Contains("DBG Hdlc: invalid checksum, frame dropped"));
    // The empty payload is an all-zero packet: traced and fired, resolving nothing.
    EXPECT_TRUE(log.Contains("TRC Test Pixel Buds: Type: 0 Channel: 0 Service: 0 Method: 0 Status: 0 Payload: \n"));
    const auto fired = Fired();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], PwRpcPacket{});
    EXPECT_FALSE(device->IsStartDataNoLongerNeeded());
}

TEST_F(PixelBudsDeviceTest, VendorAndProductAreThePixelBudsOnes)
{
    Make(0x3004, "bluetooth:v0001p0002d0003");
    EXPECT_EQ(device->GetVendorId(), 224);
    EXPECT_EQ(device->GetProductId(), 0x3004);
    const auto json = DeviceJson(*device);
    EXPECT_EQ(json["vendor"], 224);
    EXPECT_EQ(json["model"], 0x3004);
}

TEST_F(PixelBudsDeviceTest, DestroyedWhileTheEarbudsKeepTalking)
{
    buds.AnswerProbesOn(18);
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        Make();
        Connect();
        ASSERT_TRUE(buds.WaitForConnectionCount(round));
        ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting, round).size() == 1; }));
        buds.StartStreaming();
        const size_t before = Fired().size();
        ASSERT_TRUE(WaitUntil([&] { return Fired().size() > before + 20; }));
        Destroy();
        buds.StopStreaming();
        ASSERT_TRUE(buds.WaitForDisconnect());
    }
}
} // namespace
