#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace HushwaverCore
{
// The id rule of pw_rpc names: h = length; for each byte c, h += k * c and
// k *= 65599, starting from k = 65599; modulo 2^32.
namespace Hash65599
{
uint32_t Hash(std::string_view text);
}

// The one remote service of the Pixel Buds link, "maestro_pw.Maestro".
inline constexpr uint32_t MaestroServiceId = 0x7ede71ea;

// Methods in use. The ids are the earbuds' own constants; not every one is
// the hash of its name.
namespace MaestroMethod
{
inline constexpr uint32_t GetSoftwareInfo = 0x7199fa44;
inline constexpr uint32_t BatteryState = 0xe61e8290;
inline constexpr uint32_t SettingUpdates = 0x2821adf5;
inline constexpr uint32_t ReadSetting = 0xaed0ae51;
inline constexpr uint32_t WriteSetting = 0x9e8c9a1d;
} // namespace MaestroMethod

// The HDLC address of a Maestro channel: a 4-bit source in bits 6..9 and a
// 4-bit destination in bits 10..13. Channels 18 to 27 exist.
namespace MaestroAddress
{
// The channel used before the earbuds have told theirs: 18.
uint32_t GetDefaultChannel();
std::optional<uint32_t> FromChannel(uint32_t channel);
std::optional<uint32_t> GetChannel(uint32_t source, uint32_t destination);

uint32_t Make(uint32_t source, uint32_t destination);
uint32_t GetSource(uint32_t address);
uint32_t GetDestination(uint32_t address);
} // namespace MaestroAddress
} // namespace HushwaverCore
