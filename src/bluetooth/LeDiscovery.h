#pragma once

namespace HushwaverCore
{
class DBusService;

// BlueZ's LE discovery as both BLE advertisement services use it. Notes go
// straight to standard output and error, like the services' own.

// Sets the filter {"Transport": "le", "DuplicateData": true} (a refusal is
// only noted) and starts discovery; joins a discovery already in progress.
// Returns false, after the warning, when the adapter is powered off
// ("NotReady"); any other start-discovery error is thrown on as sdbus::Error.
bool StartLeDiscovery(DBusService& service);

// Asks BlueZ to stop discovery without waiting; an error in the answer is
// written as a note.
void StopLeDiscovery(DBusService& service);
} // namespace HushwaverCore
