// The tone volume's two scales: the client's 15..125 and the earbuds' 15..100.

#include "airpods/capabilities/AapToneVolumeCapability.h"

#include <gtest/gtest.h>

using namespace HushwaverCore;

TEST(ToneVolume, ClientValueToEarbudsLevel)
{
    // {client value, level}; 70 is 57.5 rounded up, 92 is 74.5 only in single
    // precision (74.4999... in double).
    const std::vector<std::pair<int, int>> cases = {
        {0, 15},  {14, 15},  {15, 15},  {16, 16},  {20, 19},  {26, 24},   {70, 58},
        {92, 75}, {114, 92}, {124, 99}, {125, 100}, {126, 100}, {255, 100},
    };
    for (const auto& [value, level] : cases)
        EXPECT_EQ(ToneVolumeUiToRaw(static_cast<uint8_t>(value)), level) << "client value " << value;
}

TEST(ToneVolume, EarbudsLevelToClientValue)
{
    const std::vector<std::pair<int, int>> cases = {
        {0, 15},  {14, 15},  {15, 15}, {19, 20},   {50, 60},   {58, 71},
        {75, 93}, {100, 125}, {101, 125}, {255, 125},
    };
    for (const auto& [level, value] : cases)
        EXPECT_EQ(ToneVolumeRawToUi(static_cast<uint8_t>(level)), value) << "level " << level;
}

// Of the client values 15..125, 25 do not survive the way there and back.
TEST(ToneVolume, TwentyFiveClientValuesComeBackChanged)
{
    int changed = 0;
    for (int value = 15; value <= 125; ++value)
        changed += ToneVolumeRawToUi(ToneVolumeUiToRaw(static_cast<uint8_t>(value))) != value;
    EXPECT_EQ(changed, 25);
}
