#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/JsonWriter.h"
#include "devices/Device.h"

namespace HushwaverTests
{
// The device JSON with its capabilities, the text the service sends its
// clients, parsed back for a test to look into.
inline nlohmann::json DeviceJson(HushwaverCore::Device& device)
{
    std::string text;
    HushwaverCore::JsonWriter writer(text);
    device.WriteJson(writer, true);
    return nlohmann::json::parse(text);
}
} // namespace HushwaverTests
