/*
 * Answers card lookups from a list the test sets and records every profile change, all under one
 * mutex, so the test thread and the service's threads may call in at the same time.
 */
#include "rigs/FakeCards.h"

namespace HushwaverRigs
{
using HushwaverCore::CardInfo;

std::optional<CardInfo> FakeCards::GetCardInfo(const std::string& cardName)
{
    std::lock_guard lock(mutex);
    // The first card with a matching name wins, and the caller gets a copy of it.
    for (const auto& card : cards)
        if (card.name == cardName)
            return card;
    return std::nullopt;
}

bool FakeCards::SetCardProfile(const std::string& cardName, const std::string& profileName)
{
    std::lock_guard lock(mutex);
    // Recorded before the outcome is decided, so a request that fails shows up in ProfileRequests
    // too.
    profileRequests.emplace_back(cardName, profileName);
    return profileName != failingProfile;
}

void FakeCards::FailProfile(const std::string& profileName)
{
    std::lock_guard lock(mutex);
    failingProfile = profileName;
}

void FakeCards::SetCards(std::vector<CardInfo> newCards)
{
    std::lock_guard lock(mutex);
    cards = std::move(newCards);
}

std::vector<std::pair<std::string, std::string>> FakeCards::ProfileRequests()
{
    std::lock_guard lock(mutex);
    return profileRequests;
}

CardInfo HeadsetCard(const std::string& address, const std::string& activeProfile, uint32_t index)
{
    CardInfo card;
    card.index = index;
    // Named as the client names a headset's card, so a lookup by the headset's address finds it.
    card.name = HushwaverCore::PulseAudioClient::GetBluezCardName(address);
    card.activeProfile = activeProfile;
    card.profiles = {{"a2dp-sink", "High Fidelity Playback (A2DP Sink)"},
                     {"headset-head-unit", "Headset Head Unit (HSP/HFP)"},
                     {"off", "Off"}};
    return card;
}
} // namespace HushwaverRigs
