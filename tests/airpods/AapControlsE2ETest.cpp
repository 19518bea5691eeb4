// The AirPods controls end to end: the settings the service keeps in its file
// and sends at every connection, the stem presses, the custom equaliser and
// the press-and-hold actions, between the simulated earbuds and a user
// interface through the real service. Every packet is written out by hand.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/AirPodsE2ERig.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
// Builds the modalias string the simulated earbuds report; only the product part varies between
// cases, so each case picks which controls the service offers.
std::string Modalias(const char* product)
{
    return std::string("bluetooth:v004Cp") + product + "d0A01";
}

// The rows of requests for the settings the service keeps, each with the key
// of its setting in the file, so a row that writes nothing checks that too.
std::vector<RequestCase> Kept(std::vector<RequestCase> rows)
{
    // Maps each request key to the key its setting has in the file.
    const std::map<std::string, const char*> settingKeys = {{"ancOffMode", "aap_anc_off_mode"},
                                                            {"digitalCrown", "aap_digital_crown"},
                                                            {"stemControl", "aap_stem_control"},
                                                            {"pressAndHoldAirPodModeAnc", "aap_hold_mode_anc"}};
    // A row that already names a setting key keeps it; a key outside the map is left without one.
    for (auto& row : rows)
        if (row.settingKey == nullptr && settingKeys.contains(row.key))
            row.settingKey = settingKeys.at(row.key);
    return rows;
}

// The shape a capability with options is shown in, always writable; the press-and-hold mode shows
// options 15 on one product and 7 on another.
json SelectedWithOptions(const json& value, const json& options)
{
    return {{"selected", value}, {"options", options}, {"readonly", false}};
}
} // namespace

// What the file holds is sent once at every connection, after the start
// packets, in the order of the capabilities; what does not fit is logged and
// stays in the file as it was.
TEST(AapControlsE2E, KeptSettingsAreSentAtEveryConnection)
{
    // One product and file content, checked over two connections so that a value sent only once,
    // or only at the first connection, fails.
    struct Case
    {
        const char* name;
        // Substituted into the modalias, so it decides which of the four kept settings exist at
        // all.
        const char* product;
        // The config file's text as the session starts; empty means nothing stored.
        std::string settings;
        // The packets expected after the start packets at each connection, in order; empty when
        // nothing in the file applies.
        std::vector<const char*> sent;
        // Only log lines naming one of the four settings, in the order logged.
        Lines lines;
        json shown; // the kept settings' capabilities
        // Lines that must still be in the file after both connections, showing that rejected
        // values are never rewritten.
        std::vector<std::string> keptInFile;
    };
    // What an empty file logs: stem control at 0, press-and-hold mode at -1 and off mode not
    // applied.
    const Lines nothingStored = {"INF StemControl updated: 0", "INF PressAndHoldAirPodModeAnc updated: -1",
                                 "INF AncOffMode updated: DoNotApply"};
    // In the nothing-stored case the press-and-hold mode shows -1 with options 15, and no packet
    // goes out for any of them.
    const std::vector<Case> cases = {
        {"nothing stored", "2014", "", {}, nothingStored,
         {{"stemControl", Selected(0)},
          {"pressAndHoldAirPodModeAnc", SelectedWithOptions(-1, 15)},
          {"ancOffMode", Selected(-1)}},
         {}},
        {"every value sent", "2024", "aap_anc_off_mode = 2\naap_stem_control = 5\naap_hold_mode_anc = 5\n",
         {"04 00 04 00 09 00 39 05 00 00 00", "04 00 04 00 09 00 1a 05 00 00 00", "04 00 04 00 09 00 34 02 00 00 00"},
         {"INF StemControl updated: 5", "INF PressAndHoldAirPodModeAnc updated: 5", "INF AncOffMode updated: Disabled"},
         {{"stemControl", Selected(5)},
          {"pressAndHoldAirPodModeAnc", SelectedWithOptions(5, 15)},
          {"ancOffMode", Selected(2)}},
         {}},
        {"values that do not fit", "200a", "aap_digital_crown = 3\naap_hold_mode_anc = 9\n", {},
         {"ERR PressAndHoldAirPodModeAnc setting has unexpected value: 9", "INF PressAndHoldAirPodModeAnc updated: -1",
          "ERR DigitalCrown setting has unexpected value: 3", "INF DigitalCrown updated: DoNotApply"},
         {{"pressAndHoldAirPodModeAnc", SelectedWithOptions(-1, 7)}, {"digitalCrown", Selected(-1)}},
         {"aap_digital_crown = 3", "aap_hold_mode_anc = 9"}},
        {"crown, and a mask beyond a byte", "201f", "aap_digital_crown = 1\naap_hold_mode_anc = 300\n",
         {"04 00 04 00 09 00 1c 01 00 00 00"},
         {"ERR PressAndHoldAirPodModeAnc setting has unexpected value: 300",
          "INF PressAndHoldAirPodModeAnc updated: -1", "INF DigitalCrown updated: BackToFront"},
         {{"pressAndHoldAirPodModeAnc", SelectedWithOptions(-1, 7)}, {"digitalCrown", Selected(1)}},
         {"aap_hold_mode_anc = 300"}},
        {"nothing to apply", "2014",
         "aap_stem_control = -1\naap_anc_off_mode = 'Enabled'\naap_hold_mode_anc = 4\n", {},
         {"ERR StemControl setting has unexpected value: -1", "INF StemControl updated: 0",
          "INF PressAndHoldAirPodModeAnc updated: -1", "INF AncOffMode updated: DoNotApply"},
         {{"stemControl", Selected(0)},
          {"pressAndHoldAirPodModeAnc", SelectedWithOptions(-1, 15)},
          {"ancOffMode", Selected(-1)}},
         {"aap_stem_control = -1", "aap_hold_mode_anc = 4"}},
        {"a product without them", "200f", "aap_anc_off_mode = 1\naap_digital_crown = 2\naap_stem_control = 3\n", {},
         {}, json::object(), {}},
    };
    // In the "values that do not fit" case, crown 3 and hold mask 9 each log an error, fall back
    // to -1 or DoNotApply, send nothing and stay in the file.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh session per case, so one case's file or reports cannot reach the next.
        AirPodsSettingsSession session(Modalias(c.product), c.settings);
        std::vector<Packet> expected;
        for (const char* packet : c.sent)
            expected.push_back(Hex(packet));
        // The second pass reconnects and expects the same packets and lines again.
        for (int connection = 1; connection <= 2; ++connection)
        {
            SCOPED_TRACE("connection " + std::to_string(connection));
            // The first connection is the one the session opened with; only the second is made
            // here.
            const auto outcome = connection == 1 ? session.connection : session.Reconnect();
            // Compared for both connections, so the kept values are sent at every connection, not
            // only the first.
            EXPECT_EQ(session.ConnectionPackets(), expected);
            Lines lines;
            // The filter keeps ERR and INF lines alike; "AirPodModeAnc" catches the press-and-hold
            // mode, and lines of other controls are dropped.
            for (const auto& line : outcome.lines)
                if (line.find("StemControl") != std::string::npos || line.find("AncOffMode") != std::string::npos ||
                    line.find("DigitalCrown") != std::string::npos || line.find("AirPodModeAnc") != std::string::npos)
                    lines.push_back(line);
            EXPECT_EQ(lines, c.lines);
            // The file is only read (the keys the earbuds hand out are the only writes).
            for (const auto& update : outcome.settingUpdates)
                EXPECT_EQ(update.dump().find("\"aap_"), std::string::npos) << update.dump();
            // Only the four kept keys are compared, so other capabilities of the product do not
            // matter; for the product without them the result is an empty object.
            const json capabilities = session.Capabilities();
            json kept = json::object();
            for (const char* key : {"stemControl", "pressAndHoldAirPodModeAnc", "ancOffMode", "digitalCrown"})
                if (capabilities.contains(key))
                    kept[key] = capabilities[key];
            EXPECT_EQ(kept, c.shown);
        }
        // Checked once after both connections, against the whole config text.
        for (const auto& line : c.keptInFile)
            EXPECT_NE(session.world.Config().find(line), std::string::npos) << line << " in " << session.world.Config();
    }
}

// Requests from the interface change a kept setting, send its packet and write its key, and the
// next connection sends what the file then holds.
TEST(AapControlsE2E, KeptSettingsChangedByTheUserInterface)
{
    // These log their updates and their requests under different names.
    const auto both = [](const char* log, const char* className, const char* text) {
        // A change logs the update line followed by the request line; each helper's first line is
        // taken.
        return Lines{Updated(log, text).front(), SetOption(className, text).front()};
    };
    // Short names for the helpers building expected log lines, so each row fits its columns.
    const auto set = SetOption;
    const auto unexpected = Unexpected;
    const auto notAnInteger = NotAnInteger;
    const char* offMode = "AapAncOffModeCapability";
    const char* stem = "AapStemControlCapability";
    const char* hold = "AapPressAndHoldAirPodModeAncCapability";
    // On this product the press-and-hold mode always shows options 15, whatever is selected.
    const auto holdShown = [](int mask) { return SelectedWithOptions(mask, 15); };
    {
        // No file content: the rows start from the defaults the first test logs.
        AirPodsSettingsSession session(Modalias("2014"));
        // "the same again" logs only the request line because nothing changed, yet the packet is
        // sent again; "stem 0" likewise logs no update since 0 is already the value.
        CheckRequests(session, Kept({
            {"off mode enabled", {{"ancOffMode", {{"selected", 1}}}}, {"04 00 04 00 09 00 34 01 00 00 00"},
             both("AncOffMode", offMode, "Enabled"), "ancOffMode", Selected(1), -1, "aap_anc_off_mode", 1},
            {"the same again", {{"ancOffMode", {{"selected", 1}}}}, {"04 00 04 00 09 00 34 01 00 00 00"},
             set(offMode, "Enabled"), "ancOffMode", Selected(1), -1, "aap_anc_off_mode", 1},
            {"nothing to apply", {{"ancOffMode", {{"selected", -1}}}}, {}, both("AncOffMode", offMode, "DoNotApply"),
             "ancOffMode", Selected(-1), -1, "aap_anc_off_mode", -1},
            {"off mode 0", {{"ancOffMode", {{"selected", 0}}}}, {}, unexpected(offMode, "0"), "ancOffMode",
             Selected(-1)},
            {"off mode 3", {{"ancOffMode", {{"selected", 3}}}}, {}, unexpected(offMode, "3"), "ancOffMode",
             Selected(-1)},
            {"off mode 1 beyond 32 bits", {{"ancOffMode", {{"selected", 4294967297LL}}}}, {},
             unexpected(offMode, "4294967297"), "ancOffMode", Selected(-1)},
            {"off mode 1.0", {{"ancOffMode", {{"selected", 1.0}}}}, {}, notAnInteger(offMode), "ancOffMode",
             Selected(-1)},
            {"off mode true", {{"ancOffMode", {{"selected", true}}}}, {}, notAnInteger(offMode), "ancOffMode",
             Selected(-1)},
            {"off mode not an object", {{"ancOffMode", 1}}, {}, notAnInteger(offMode), "ancOffMode", Selected(-1)},
            {"off mode no selected", {{"ancOffMode", json::object()}}, {}, notAnInteger(offMode), "ancOffMode",
             Selected(-1)},
            {"stem 0 is sent on request", {{"stemControl", {{"selected", 0}}}}, {"04 00 04 00 09 00 39 00 00 00 00"},
             set(stem, "0"), "stemControl", Selected(0), -1, "aap_stem_control", 0},
            {"stem 15", {{"stemControl", {{"selected", 15}}}}, {"04 00 04 00 09 00 39 0f 00 00 00"},
             both("StemControl", stem, "15"), "stemControl", Selected(15), -1, "aap_stem_control", 15},
            {"stem 16", {{"stemControl", {{"selected", 16}}}}, {}, unexpected(stem, "16"), "stemControl",
             Selected(15)},
            {"stem -1", {{"stemControl", {{"selected", -1}}}}, {}, unexpected(stem, "-1"), "stemControl",
             Selected(15)},
            {"every mode", {{"pressAndHoldAirPodModeAnc", {{"selected", 15}}}}, {"04 00 04 00 09 00 1a 0f 00 00 00"},
             both("PressAndHoldAirPodModeAnc", hold, "15"), "pressAndHoldAirPodModeAnc", holdShown(15), -1,
             "aap_hold_mode_anc", 15},
            {"two modes", {{"pressAndHoldAirPodModeAnc", {{"selected", 6}}}}, {"04 00 04 00 09 00 1a 06 00 00 00"},
             both("PressAndHoldAirPodModeAnc", hold, "6"), "pressAndHoldAirPodModeAnc", holdShown(6), -1,
             "aap_hold_mode_anc", 6},
            {"one mode applies nothing", {{"pressAndHoldAirPodModeAnc", {{"selected", 4}}}}, {},
             both("PressAndHoldAirPodModeAnc", hold, "-1"), "pressAndHoldAirPodModeAnc", holdShown(-1), -1,
             "aap_hold_mode_anc", -1},
            {"no mode", {{"pressAndHoldAirPodModeAnc", {{"selected", 0}}}}, {}, set(hold, "-1"),
             "pressAndHoldAirPodModeAnc", holdShown(-1), -1, "aap_hold_mode_anc", -1},
            {"a mode the model lacks", {{"pressAndHoldAirPodModeAnc", {{"selected", 16}}}}, {}, unexpected(hold, "16"),
             "pressAndHoldAirPodModeAnc", holdShown(-1)},
            {"beyond a byte", {{"pressAndHoldAirPodModeAnc", {{"selected", 256}}}}, {}, unexpected(hold, "256"),
             "pressAndHoldAirPodModeAnc", holdShown(-1)},
            {"-2", {{"pressAndHoldAirPodModeAnc", {{"selected", -2}}}}, {}, unexpected(hold, "-2"),
             "pressAndHoldAirPodModeAnc", holdShown(-1)},
            {"3.0", {{"pressAndHoldAirPodModeAnc", {{"selected", 3.0}}}}, {}, notAnInteger(hold),
             "pressAndHoldAirPodModeAnc", holdShown(-1)},
            {"the mask asked for at last", {{"pressAndHoldAirPodModeAnc", {{"selected", 7}}}},
             {"04 00 04 00 09 00 1a 07 00 00 00"}, both("PressAndHoldAirPodModeAnc", hold, "7"),
             "pressAndHoldAirPodModeAnc", holdShown(7), -1, "aap_hold_mode_anc", 7},
            {"not for these", {{"unknown", {{"selected", 1}}}}, {}, {}, "ancOffMode", Selected(-1)},
            {"no object", "text", {}, {}, "ancOffMode", Selected(-1)},
        }));

        // The next connection sends what the file now holds.
        session.Reconnect();
        // The last value each setting kept: stem 15 and mask 7 go out in that order; off mode was
        // left at -1, which sends nothing.
        EXPECT_EQ(session.ConnectionPackets(),
                  (std::vector<Packet>{Hex("04 00 04 00 09 00 39 0f 00 00 00"),
                                       Hex("04 00 04 00 09 00 1a 07 00 00 00")}));
    }

    // The crown, and a key this product does not have.
    AirPodsSettingsSession max(Modalias("200a"));
    // On this product an off-mode request is ignored without a line, and the mask options are 7,
    // so 8 is refused as an unexpected value.
    const char* crown = "AapDigitalCrownCapability";
    // The crown takes 1 and 2; 0 and 256 are refused and leave 2 shown.
    CheckRequests(max, Kept({
        {"back to front", {{"digitalCrown", {{"selected", 1}}}}, {"04 00 04 00 09 00 1c 01 00 00 00"},
         both("DigitalCrown", crown, "BackToFront"), "digitalCrown", Selected(1), -1, "aap_digital_crown", 1},
        {"front to back", {{"digitalCrown", {{"selected", 2}}}}, {"04 00 04 00 09 00 1c 02 00 00 00"},
         both("DigitalCrown", crown, "FrontToBack"), "digitalCrown", Selected(2), -1, "aap_digital_crown", 2},
        {"crown 0", {{"digitalCrown", {{"selected", 0}}}}, {}, unexpected(crown, "0"), "digitalCrown", Selected(2)},
        {"crown 256", {{"digitalCrown", {{"selected", 256}}}}, {}, unexpected(crown, "256"), "digitalCrown",
         Selected(2)},
        {"two modes of three", {{"pressAndHoldAirPodModeAnc", {{"selected", 6}}}},
         {"04 00 04 00 09 00 1a 06 00 00 00"}, both("PressAndHoldAirPodModeAnc", hold, "6"),
         "pressAndHoldAirPodModeAnc", SelectedWithOptions(6, 7), -1, "aap_hold_mode_anc", 6},
        {"adaptive is not among them", {{"pressAndHoldAirPodModeAnc", {{"selected", 8}}}}, {},
         unexpected(hold, "8"), "pressAndHoldAirPodModeAnc", SelectedWithOptions(6, 7)},
        {"no off mode here", {{"ancOffMode", {{"selected", 1}}}}, {}, {}, "digitalCrown", Selected(2)},
    }));
}

// Stem press reports become a read-only state that is cleared by a reconnect until the next press.
TEST(AapControlsE2E, EveryStemPressIsReported)
{
    // Only press kinds 5 to 8 and buds 1 and 2 are reported; 4, 9, bud 0, bud 3 and a seven-byte
    // packet change nothing and log nothing.
    AirPodsSettingsSession session(Modalias("2014"));
    // The shown state is read-only, which the request row below relies on.
    const auto press = [](int kind, int bud) { return json{{"press", kind}, {"bud", bud}, {"readonly", true}}; };
    // Unlike the equaliser, a press equal to the last one is reported again, and a double press
    // with a trailing byte is still taken.
    CheckReports(session, {
        {"single, left", "04 00 04 00 19 00 05 01", "stemControlState", press(5, 1),
         {"INF StemControlState updated: SinglePress, Left"}},
        {"the same press again", "04 00 04 00 19 00 05 01", "stemControlState", press(5, 1),
         {"INF StemControlState updated: SinglePress, Left"}},
        {"long, right", "04 00 04 00 19 00 08 02", "stemControlState", press(8, 2),
         {"INF StemControlState updated: LongPress, Right"}},
        {"double", "04 00 04 00 19 00 06 02 00", "stemControlState", press(6, 2),
         {"INF StemControlState updated: DoublePress, Right"}},
        {"triple", "04 00 04 00 19 00 07 01", "stemControlState", press(7, 1),
         {"INF StemControlState updated: TriplePress, Left"}},
        {"press 4", "04 00 04 00 19 00 04 01", "stemControlState", nullptr, {}},
        {"press 9", "04 00 04 00 19 00 09 01", "stemControlState", nullptr, {}},
        {"bud 0", "04 00 04 00 19 00 05 00", "stemControlState", nullptr, {}},
        {"bud 3", "04 00 04 00 19 00 05 03", "stemControlState", nullptr, {}},
        {"seven bytes", "04 00 04 00 19 00 05", "stemControlState", nullptr, {}},
    });
    // A request for the read-only state sends nothing, logs nothing and leaves the last press,
    // triple left, shown.
    CheckRequests(session, {
        {"read-only", {{"stemControlState", {{"selected", 1}}}}, {}, {}, "stemControlState", press(7, 1)},
    });

    // After the reset the state is gone until a press arrives, and the same press as before is
    // reported as new.
    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("stemControlState"));
    CheckReports(session, {
        {"the next press", "04 00 04 00 19 00 07 01", "stemControlState", press(7, 1),
         {"INF StemControlState updated: TriplePress, Left"}},
    });
}

// The equaliser is sent on request before any report but shown only once the earbuds report it;
// repeated reports are ignored.
TEST(AapControlsE2E, CustomEqualiser)
{
    // No modalias given, so the session's default product is used.
    AirPodsSettingsSession session;
    const auto eq = [](bool enabled, int low, int mid, int high) {
        return Selected(json{{"enabled", enabled}, {"low", low}, {"mid", mid}, {"high", high}});
    };
    const auto request = [](const json& selected) { return json{{"customEq", {{"selected", selected}}}}; };
    const auto set = [](const char* text) {
        return Lines{std::string("DBG customEq::SetFromJson set option to CustomEq: ") + text};
    };
    // Before any report: stored at once, still hidden; the first equals the
    // value held from the start.
    CheckRequests(session, {
        {"as held from the start", request({{"enabled", false}, {"low", 50}, {"mid", 50}, {"high", 50}}),
         {"04 00 04 00 63 00 05 00 01 01 32 32 32"}, set("Disabled Low: 50 Mid: 50 High: 50"), "customEq", nullptr},
        {"another", request({{"enabled", true}, {"low", 0}, {"mid", 100}, {"high", 7}}),
         {"04 00 04 00 63 00 05 00 01 02 00 64 07"}, set("Enabled Low: 0 Mid: 100 High: 7"), "customEq", nullptr,
         1},
    });

    // "repeated" equals the last report and is not shown again, while "high only" differs in one
    // band and is; the state byte 0 or 3, a band of 101, a changed header byte and a short packet
    // are all dropped.
    CheckReports(session, {
        {"first report", "04 00 04 00 63 00 05 00 01 02 3c 32 28", "customEq", eq(true, 60, 50, 40),
         {"INF customEq updated: CustomEq: Enabled Low: 60 Mid: 50 High: 40"}},
        {"repeated", "04 00 04 00 63 00 05 00 01 02 3c 32 28", "customEq", nullptr, {}},
        {"high only", "04 00 04 00 63 00 05 00 01 02 3c 32 29", "customEq", eq(true, 60, 50, 41),
         {"INF customEq updated: CustomEq: Enabled Low: 60 Mid: 50 High: 41"}},
        {"state 0", "04 00 04 00 63 00 05 00 01 00 3c 32 28", "customEq", nullptr, {}},
        {"state 3", "04 00 04 00 63 00 05 00 01 03 3c 32 28", "customEq", nullptr, {}},
        {"a band of 101", "04 00 04 00 63 00 05 00 01 01 3c 65 28", "customEq", nullptr, {}},
        {"05 01", "04 00 04 00 63 00 05 01 01 01 3c 32 28", "customEq", nullptr, {}},
        {"twelve bytes", "04 00 04 00 63 00 05 00 01 01 3c 32", "customEq", nullptr, {}},
        {"disabled", "04 00 04 00 63 00 05 00 01 01 3c 32 29", "customEq", eq(false, 60, 50, 41),
         {"INF customEq updated: CustomEq: Disabled Low: 60 Mid: 50 High: 41"}},
    });

    const auto error = [](const char* text) { return Lines{std::string("ERR Error: customEq::SetFromJson ") + text}; };
    const Lines notAnObject = error("expected an object");
    const Lines noSelected = error("requires a selected object");
    const Lines missing = error("selected requires enabled, low, mid and high");
    const Lines enabled = error("selected.enabled is not a boolean");
    const Lines integers = error("selected.low, selected.mid and selected.high must be integers");
    const Lines range = error("selected.low, selected.mid and selected.high must be between 0 and 100");
    // The state after the "disabled" report; every failing request below leaves it shown
    // unchanged.
    const json held = eq(false, 60, 50, 41);
    // Each check in its order: a request that breaks two gets the first one's line.
    CheckRequests(session, {
        {"not an object", {{"customEq", true}}, {}, notAnObject, "customEq", held},
        {"no selected", {{"customEq", json::object()}}, {}, noSelected, "customEq", held},
        {"selected an array", {{"customEq", {{"selected", {1, 2}}}}}, {}, noSelected, "customEq", held},
        {"no high", request({{"enabled", true}, {"low", 0}, {"mid", 0}}), {}, missing, "customEq", held},
        {"no high, enabled 1", request({{"enabled", 1}, {"low", 0}, {"mid", 0}}), {}, missing, "customEq", held},
        {"enabled 1", request({{"enabled", 1}, {"low", 0}, {"mid", 0}, {"high", 0}}), {}, enabled, "customEq", held},
        {"enabled 1, low 50.0", request({{"enabled", 1}, {"low", 50.0}, {"mid", 0}, {"high", 0}}), {}, enabled,
         "customEq", held},
        {"low 50.0", request({{"enabled", true}, {"low", 50.0}, {"mid", 0}, {"high", 0}}), {}, integers, "customEq",
         held},
        {"mid text, high 101", request({{"enabled", true}, {"low", 0}, {"mid", "5"}, {"high", 101}}), {}, integers,
         "customEq", held},
        {"high 101", request({{"enabled", true}, {"low", 0}, {"mid", 0}, {"high", 101}}), {}, range, "customEq",
         held},
        {"mid -1", request({{"enabled", true}, {"low", 0}, {"mid", -1}, {"high", 0}}), {}, range, "customEq", held},
        {"low 60 beyond 32 bits", request({{"enabled", false}, {"low", 4294967356LL}, {"mid", 50}, {"high", 41}}),
         {}, range, "customEq", held},
        {"a change", request({{"enabled", true}, {"low", 60}, {"mid", 50}, {"high", 40}, {"extra", 1}}),
         {"04 00 04 00 63 00 05 00 01 02 3c 32 28"}, set("Enabled Low: 60 Mid: 50 High: 40"), "customEq",
         eq(true, 60, 50, 40), 1},
        {"the same again", request({{"enabled", true}, {"low", 60}, {"mid", 50}, {"high", 40}}),
         {"04 00 04 00 63 00 05 00 01 02 3c 32 28"}, set("Enabled Low: 60 Mid: 50 High: 40"), "customEq",
         eq(true, 60, 50, 40)},
    });
    // Run after the failing requests with the state now shown as the last accepted change.
    CheckRequests(session, Silent("customEq", eq(true, 60, 50, 40)));

    // The reset hides the equaliser again, and a report equal to the last one is shown afresh.
    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("customEq"));
    CheckReports(session, {
        {"the same after a reset", "04 00 04 00 63 00 05 00 01 02 3c 32 28", "customEq", eq(true, 60, 50, 40),
         {"INF customEq updated: CustomEq: Enabled Low: 60 Mid: 50 High: 40"}},
    });
}

// Press-and-hold actions need a state from the earbuds first; a request changes one earbud's
// action by merging it into that state.
TEST(AapControlsE2E, PressAndHoldActions)
{
    AirPodsSettingsSession session;
    // Right and left come from the first two bytes of the state; the options depend on whether a
    // volume pair is in it.
    const auto actions = [](int right, int left, const json& options) {
        return SelectedWithOptions({{"right", right}, {"left", left}}, options);
    };
    const json volume = {1, 5, 7, 6};
    const json plain = {1, 5};
    const auto request = [](const json& selected) {
        return json{{"pressAndHoldAirPodMode", {{"selected", selected}}}};
    };
    // Before any report every request, even a malformed one, fails with this line, so the missing
    // state is checked before the request's form.
    const Lines noState = {"ERR Error: pressAndHoldAirPodMode::SetFromJson got no state from headphones"};
    CheckRequests(session, {
        {"before any report", request({{"right", 5}}), {}, noState, "pressAndHoldAirPodMode", nullptr},
        {"malformed before any report", {{"pressAndHoldAirPodMode", 5}}, {}, noState, "pressAndHoldAirPodMode",
         nullptr},
    });

    // No line of the capability's own for a report.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 16 01 05 06 07", "pressAndHoldAirPodMode", actions(1, 5, volume), {}},
        {"repeated", "04 00 04 00 09 00 16 01 05 06 07", "pressAndHoldAirPodMode", nullptr, {}},
        {"the hidden pair changed", "04 00 04 00 09 00 16 01 05 07 06", "pressAndHoldAirPodMode",
         actions(1, 5, volume), {}},
        {"control and volume in a pair", "04 00 04 00 09 00 16 01 06 01 01", "pressAndHoldAirPodMode", nullptr, {}},
        {"volume up twice", "04 00 04 00 09 00 16 06 06 01 01", "pressAndHoldAirPodMode", nullptr, {}},
        {"ten bytes", "04 00 04 00 09 00 16 05 05 05", "pressAndHoldAirPodMode", nullptr, {}},
        {"no volume pair", "04 00 04 00 09 00 16 05 05 05 05", "pressAndHoldAirPodMode", actions(5, 5, plain), {}},
    });

    // One earbud's action merged into the state the earbuds reported
    // (S 1 Siri, N 5 noise control, U 6 volume up, D 7 volume down).
    struct Merge
    {
        const char* old;
        json selected;
        const char* merged; // null: unchanged, nothing sent
    };
    const std::vector<Merge> merges = {
        {"01 01 01 01", {{"right", 5}}, "05 01 05 01"}, // S S S S, right N: N S N S
        {"01 05 01 01", {{"right", 1}}, "01 05 01 05"}, // S N S S, right S: S N S N
        {"01 01 01 05", {{"right", 1}}, "01 01 01 01"}, // S S S N, right S: S S S S
        {"01 01 06 07", {{"right", 5}}, "05 01 06 07"}, // S S U D, right N: N S U D
        {"01 05 06 07", {{"right", 6}}, "06 07 01 05"}, // S N U D, right U: U D S N
        {"01 01 01 01", {{"right", 6}}, nullptr},       // S S S S, right U: unchanged
        {"06 07 01 05", {{"right", 7}}, "07 06 01 05"}, // U D S N, right D: D U S N
        {"06 07 06 07", {{"right", 6}}, "06 07 05 05"}, // U D U D, right U: U D N N
        {"06 07 06 07", {{"right", 1}}, "01 05 06 07"}, // U D U D, right S: S N U D
        {"06 07 05 05", {{"left", 1}}, "05 01 06 07"},  // U D N N, left S: N S U D
        {"01 01 06 07", {{"left", 6}}, "07 06 01 01"},  // S S U D, left U: D U S S
    };
    // Each merge starts from a fresh report of its old state, so merges do not depend on each
    // other.
    for (const auto& m : merges)
    {
        SCOPED_TRACE(std::string(m.old) + " " + m.selected.dump());
        session.Report(Hex(std::string("04 00 04 00 09 00 16 ") + m.old));
        // With no merged state expected, the shown actions stay those of the old state.
        const Packet state = Hex(m.merged != nullptr ? m.merged : m.old);
        // Volume options when the first or third byte is 6 or more: merged 06 07 01 05 has 6 first
        // and shows volume; 01 01 01 01 shows plain.
        const json shown = actions(state[0], state[1], state[0] >= 6 || state[2] >= 6 ? volume : plain);
        // Kept in a named string so the pointer taken from it stays valid until the rows are
        // checked.
        const std::string packet = std::string("04 00 04 00 09 00 16 ") + (m.merged != nullptr ? m.merged : "");
        std::vector<const char*> sent;
        if (m.merged != nullptr)
            sent.push_back(packet.c_str());
        // An unchanged merge sends no packet and passes 0 where a changed one passes 1.
        CheckRequests(session, {{"merge", request(m.selected), sent, {}, "pressAndHoldAirPodMode", shown,
                                 m.merged != nullptr ? 1 : 0}});
    }

    // On S N U D: numbers that are no action change nothing, without a word.
    session.Report(Hex("04 00 04 00 09 00 16 01 05 06 07"));
    // The state reported just above, which none of the following requests may change.
    const json held = actions(1, 5, volume);
    const Lines exactlyOne = {
        "ERR Error: pressAndHoldAirPodMode::SetFromJson expects exactly one right or left integer"};
    const Lines noSelected = NoSelectedObject("pressAndHoldAirPodMode");
    // Numbers that are no action, even 4294967301 (4294967296 + 5), are ignored silently; a
    // missing, doubled, unknown, text or fractional key logs the exactly-one line instead.
    CheckRequests(session, {
        {"right 2", request({{"right", 2}}), {}, {}, "pressAndHoldAirPodMode", held},
        {"left -1", request({{"left", -1}}), {}, {}, "pressAndHoldAirPodMode", held},
        {"left 300", request({{"left", 300}}), {}, {}, "pressAndHoldAirPodMode", held},
        {"right 5 beyond 32 bits", request({{"right", 4294967301LL}}), {}, {}, "pressAndHoldAirPodMode", held},
        {"both", request({{"right", 5}, {"left", 1}}), {}, exactlyOne, "pressAndHoldAirPodMode", held},
        {"neither", request(json::object()), {}, exactlyOne, "pressAndHoldAirPodMode", held},
        {"front", request({{"front", 1}}), {}, exactlyOne, "pressAndHoldAirPodMode", held},
        {"text", request({{"right", "Siri"}}), {}, exactlyOne, "pressAndHoldAirPodMode", held},
        {"5.0", request({{"right", 5.0}}), {}, exactlyOne, "pressAndHoldAirPodMode", held},
        {"selected a number", request(5), {}, noSelected, "pressAndHoldAirPodMode", held},
        {"no selected", {{"pressAndHoldAirPodMode", json::object()}}, {}, noSelected, "pressAndHoldAirPodMode", held},
        {"not an object", {{"pressAndHoldAirPodMode", 5}}, {}, noSelected, "pressAndHoldAirPodMode", held},
    });
    // Run once all the rejected requests have left the reported state as held.
    CheckRequests(session, Silent("pressAndHoldAirPodMode", held));

    // The reset drops the reported state, so the capability is hidden and requests fail as before
    // any report.
    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("pressAndHoldAirPodMode"));
    CheckRequests(session, {
        {"after a reset", request({{"right", 5}}), {}, noState, "pressAndHoldAirPodMode", nullptr},
    });
    // After the reset the same state as before is shown again, as a first report.
    CheckReports(session, {
        {"the same state after a reset", "04 00 04 00 09 00 16 01 05 06 07", "pressAndHoldAirPodMode", held, {}},
    });
}
