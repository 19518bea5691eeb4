#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace HushwaverCore
{
// Noise-control options as every headset kind reports them to the client:
// "selected" is one bit, "options" the sum of the bits a model offers.
enum class AncModeBit : uint8_t
{
    Off = 1,
    Transparency = 2,
    Adaptive = 4,
    WindCancellation = 8,
    NoiseCancellation = 16,
};

inline std::string AncModeToText(uint8_t option)
{
    switch (static_cast<AncModeBit>(option))
    {
    case AncModeBit::Off: return "Off";
    case AncModeBit::Transparency: return "Transparency";
    case AncModeBit::Adaptive: return "Adaptive";
    case AncModeBit::WindCancellation: return "WindCancellation";
    case AncModeBit::NoiseCancellation: return "NoiseCancellation";
    }
    return "Unknown value";
}

inline bool IsAncModeBit(uint8_t option)
{
    switch (static_cast<AncModeBit>(option))
    {
    case AncModeBit::Off:
    case AncModeBit::Transparency:
    case AncModeBit::Adaptive:
    case AncModeBit::WindCancellation:
    case AncModeBit::NoiseCancellation: return true;
    }
    return false;
}

// The "selected" integer of a noise-control member of "capabilities", by its
// low 8 bits (258 is 2, -255 is 1); nothing when the member is not an object
// or "selected" is missing or not an integer (2.0 is not one).
inline std::optional<uint8_t> AncSelection(const nlohmann::json& member)
{
    if (!member.is_object() || !member.contains("selected") || !member["selected"].is_number_integer())
        return std::nullopt;
    const auto& value = member["selected"];
    return static_cast<uint8_t>(value.is_number_unsigned() ? value.get<uint64_t>()
                                                          : static_cast<uint64_t>(value.get<int64_t>()));
}

// The combined wear state of a pair of earbuds.
enum class EarDetectionState : uint8_t
{
    NotAvailable = 0,
    Worn = 1,
    PartiallyWorn = 2,
    NotWorn = 3,
};

inline std::string EarDetectionStateToText(EarDetectionState state)
{
    switch (state)
    {
    case EarDetectionState::NotAvailable: return "EarDetection: NotAvailable";
    case EarDetectionState::Worn: return "EarDetection: Worn";
    case EarDetectionState::PartiallyWorn: return "EarDetection: PartiallyWorn";
    case EarDetectionState::NotWorn: return "EarDetection: NotWorn";
    }
    return "EarDetection: Unknown value";
}
} // namespace HushwaverCore
