#pragma once

namespace HushwaverCore
{
inline constexpr const char* ServiceBanner = "hushwavercore 2.0.12";

// Examines every argument, argv[0] included, in order: the first version or
// help flag logs its text and the result is true (the program then ends).
bool ProcessCommandLine(int argc, const char* const* argv);
} // namespace HushwaverCore
