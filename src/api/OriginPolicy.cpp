/*
 * Decides from an Origin header whether a WebSocket upgrade is refused. The header is split into
 * origins, the host of each http or https origin is extracted, and that host is tested with
 * IsLoopbackHost. Names are compared in lower case, and addresses are parsed with inet_pton rather
 * than matched as text.
 */
#include "api/OriginPolicy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace HushwaverCore
{
namespace
{
std::string Lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// One serialised origin: "scheme://host[:port]".
bool IsRefusedSingleOrigin(std::string_view origin)
{
    // "null" is refused in any letter case; text without "://" is treated as another scheme and
    // served.
    if (Lower(origin) == "null")
        return true;
    auto schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos)
        return false;
    auto scheme = Lower(origin.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
        return false;
    auto authority = origin.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    // A bracketed IPv6 literal without ']' is refused outright. Otherwise the host ends at the
    // first ':', so "localhost:8080" gives "localhost".
    if (!authority.empty() && authority.front() == '[')
    {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return true;
        host = authority.substr(1, close - 1);
    }
    else
    {
        host = authority.substr(0, authority.find(':'));
    }
    return !IsLoopbackHost(host);
}
} // namespace

bool IsLoopbackHost(std::string_view host)
{
    if (host.empty())
        return false;
    auto name = Lower(host);
    // One trailing dot is removed so "localhost." matches, and the size test keeps a lone "."
    // intact. The suffix test needs at least one character before ".localhost".
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost")))
        return true;
    unsigned char address[16];
    // For IPv4 any first octet of 127 counts. For IPv6, the loopback address and an IPv4-mapped
    // address whose first IPv4 octet is 127 count.
    if (::inet_pton(AF_INET, name.c_str(), address) == 1)
        return address[0] == 127;
    if (::inet_pton(AF_INET6, name.c_str(), address) == 1)
    {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(address, loopback, 16) == 0)
            return true;
        return std::memcmp(address, mappedPrefix, 12) == 0 && address[12] == 127;
    }
    return false;
}

bool IsRefusedOrigin(std::string_view origin)
{
    // The header may list several origins separated by blanks; any foreign
    // one refuses the request.
    std::size_t position = 0;
    // An empty or blank-only header ends the loop with no origin checked, so it is served.
    while (position < origin.size())
    {
        auto start = origin.find_first_not_of(" \t", position);
        if (start == std::string_view::npos)
            break;
        auto end = origin.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = origin.size();
        if (IsRefusedSingleOrigin(origin.substr(start, end - start)))
            return true;
        position = end;
    }
    return false;
}
} // namespace HushwaverCore
