#pragma once

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "conversationAwareness": whether the earbuds notice the wearer speaking,
// and the percentage ("conversation_awareness_volume" of the device) by which
// the headphones' volume is lowered while the wearer speaks. A request
// switches the earbuds, stores the percentage and shows both at once; one
// that switches the feature off also ends a reduction held for speech.
class AapConversationAwarenessCapability final : public AapWatcherCapability<AapConversationAwarenessWatcher>
{
public:
    explicit AapConversationAwarenessCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

    // Read afresh each time: absent, not an integer, 0 or below read as 0
    // (no lowering), above 100 as 100.
    int GetVolumeSetting() const;
    void SetVolumeSetting(int value);

private:
    void OnReport(AapConversationAwarenessMode mode) override;

    bool enabled = false; // under stateMutex
};

// Whether the wearer is speaking, from the earbuds' speech reports: only
// StartSpeaking counts as speaking. Read-only.
class AapSpeakingCapability : public AapWatcherCapability<AapConversationAwarenessStateWatcher>
{
public:
    nlohmann::json GetValueJson() const override;

protected:
    // logWord begins the "updated" line: "<logWord> updated: <state>".
    AapSpeakingCapability(const std::string& name, const char* logWord, AapDevice& device);

    // Called with every report before it is compared with the last one.
    virtual void OnSpeech(bool speaking) = 0;

private:
    void OnReport(AapConversationAwarenessState state) final;

    const char* const logWord;
    bool speaking = false; // under stateMutex
};

// "conversationAwarenessSpeaking": lowers the headphones' volume by the
// device's "conversation_awareness_volume" when speech starts and restores it
// when speech ends, whether or not the feature is shown as enabled.
class AapConversationAwarenessStateCapability final : public AapSpeakingCapability
{
public:
    explicit AapConversationAwarenessStateCapability(AapDevice& device);

    // As AapConversationAwarenessCapability::GetVolumeSetting.
    int GetVolumeSetting() const;

private:
    void OnSpeech(bool speaking) override;
};

// "rawConversationAwarenessSpeaking": the speech reports alone, with no
// effect on the volume. No device creates it.
class AapRawConversationAwarenessStateCapability final : public AapSpeakingCapability
{
public:
    explicit AapRawConversationAwarenessStateCapability(AapDevice& device);

private:
    void OnSpeech(bool) override {}
};
} // namespace HushwaverCore
