#pragma once

#include <cstdint>
#include <string>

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
