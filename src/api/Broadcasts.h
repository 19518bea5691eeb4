#pragma once

#include "api/WebSocketApp.h"
#include "core/Event.h"

namespace HushwaverCore
{
class DevicesInfoFetcher;
class SettingsService;
} // namespace HushwaverCore

// Connects the device, registry and settings events to the six broadcast
// topics. Each listener logs that its broadcast was triggered and hands a job
// to the loop; the job builds the message with the state of that moment and
// publishes it. Called once, on the loop thread, before the loop runs.
//
// The listeners, those on devices that join later included, stay until the
// returned subscription is released; it must be released before the app,
// and the app before the registry and the settings.
[[nodiscard]] HushwaverCore::Subscription SubscribeAndHandleBroadcastEvents(HushwaverCore::WebSocketApp& app,
                                                                           HushwaverCore::DevicesInfoFetcher& registry,
                                                                           HushwaverCore::SettingsService& settings);
