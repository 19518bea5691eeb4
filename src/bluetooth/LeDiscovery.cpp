/*
 * Starts and stops BlueZ LE discovery through DBusService, turning its D-Bus errors into notes, a
 * false return or a rethrow.
 */
#include "bluetooth/LeDiscovery.h"

#include <iostream>
#include <map>
#include <string>

#include "bluetooth/DBusService.h"

namespace HushwaverCore
{
bool StartLeDiscovery(DBusService& service)
{
    std::map<std::string, sdbus::Variant> filter = {
        {"Transport", sdbus::Variant(std::string("le"))},
        {"DuplicateData", sdbus::Variant(true)},
    };
    // A refused filter does not stop the start, and discovery is still attempted.
    try
    {
        service.SetDiscoveryFilter(filter);
    }
    catch (const sdbus::Error& e)
    {
        std::cout << "Note: Could not set discovery filter (may already be set): " << e.getMessage() << std::endl;
    }
    try
    {
        service.StartDiscovery();
    }
    catch (const sdbus::Error& e)
    {
        // Errors are told apart only by substrings of their D-Bus name, so any name containing
        // "InProgress" counts as joining a running scan.
        if (e.getName().find("InProgress") != std::string::npos)
        {
            std::cout << "Note: Discovery already in progress (joining existing scan)" << std::endl;
        }
        else if (e.getName().find("NotReady") != std::string::npos)
        {
            std::cerr << "Warning: Bluetooth adapter is powered OFF. Waiting for adapter to be enabled..."
                      << std::endl;
            return false;
        }
        else
        {
            throw;
        }
    }
    return true;
}

void StopLeDiscovery(DBusService& service)
{
    // The callback form returns without waiting for BlueZ's answer, and a null error means the
    // stop went through.
    service.StopDiscovery([](const sdbus::Error* error) {
        if (error != nullptr)
            std::cout << "Note: Could not stop discovery (may be used by other processes): " << error->getMessage()
                      << std::endl;
    });
}
} // namespace HushwaverCore
