#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/PulseAudioClient.h"

namespace HushwaverRigs
{
// The sound server (the real one where PULSE_SERVER points, or none), except
// for cards: this machine has no Bluetooth cards, so the test says which
// cards exist and fires their card events itself. Profile changes are
// recorded and succeed, except a change to the profile named in FailProfile.
class FakeCards : public HushwaverCore::PulseAudioClient
{
public:
    using PulseAudioClient::GetCardInfo;
    std::optional<HushwaverCore::CardInfo> GetCardInfo(const std::string& cardName) override;
    bool SetCardProfile(const std::string& cardName, const std::string& profileName) override;

    void SetCards(std::vector<HushwaverCore::CardInfo> newCards);
    void FailProfile(const std::string& profileName);
    std::vector<std::pair<std::string, std::string>> ProfileRequests();

private:
    std::mutex mutex;
    std::vector<HushwaverCore::CardInfo> cards;
    std::vector<std::pair<std::string, std::string>> profileRequests;
    std::string failingProfile;
};

// A headset's card with its usual three profiles.
HushwaverCore::CardInfo HeadsetCard(const std::string& address, const std::string& activeProfile, uint32_t index = 7);
} // namespace HushwaverRigs
