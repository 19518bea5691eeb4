#pragma once

#include <string_view>

namespace HushwaverCore
{
// True when an upgrade request's Origin header names an http or https origin
// whose host is not a loopback name or address, or is "null": a web page from
// elsewhere must not drive the headsets, and any site can make a sandboxed or
// data: frame whose origin a browser sends as "null". A request without the
// header (a native program), loopback origins and other schemes (extensions,
// an app's own scheme) are served.
bool IsRefusedOrigin(std::string_view origin);

// "localhost", a name under ".localhost", 127.0.0.0/8, ::1 or ::ffff:127.x.x.x.
bool IsLoopbackHost(std::string_view host);
} // namespace HushwaverCore
