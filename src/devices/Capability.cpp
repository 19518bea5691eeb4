/*
 * Holds the behaviour every capability shares: the available flag, its two JSON forms and the
 * report listeners dropped at End. GetAsJson and WriteJson both go through ValueWithReadonly, so
 * "readonly" is added the same way in both.
 */
#include "devices/Capability.h"

#include "core/JsonWriter.h"
#include "core/Logger.h"

namespace HushwaverCore
{
Capability::Capability(const std::string& name, bool readonly) : name(name), readonly(readonly)
{
}

nlohmann::json Capability::GetValueJson() const
{
    return nlohmann::json::object();
}

void Capability::Reset()
{
    available = false;
    Logger::Log(LogLevel::Debug, "Capability: %s was reset", name.c_str());
}

void Capability::SetFromJson(const nlohmann::json&)
{
}

void Capability::End()
{
    ReleaseReportListeners();
    // Cleared only after the listeners are released, so no late report can make the capability
    // available again.
    available = false;
}

void Capability::ListenUntilEnd(Subscription listener)
{
    reportListeners.push_back(std::move(listener));
}

void Capability::ReleaseReportListeners()
{
    for (Subscription& listener : reportListeners)
        listener.Reset();
}

namespace
{
nlohmann::json ValueWithReadonly(const Capability& capability)
{
    nlohmann::json value = capability.GetValueJson();
    // Any non-object becomes an object: a null value becomes {"readonly": true} for a read-only
    // capability.
    if (!value.is_object()) // a value is always an object; null shows as {}
        value = nlohmann::json::object();
    value["readonly"] = capability.readonly;
    return value;
}
} // namespace

nlohmann::json Capability::GetAsJson() const
{
    // JSON null, which callers can tell apart from an empty object.
    if (!available)
        return nullptr;
    nlohmann::json result = nlohmann::json::object();
    result[name] = ValueWithReadonly(*this);
    return result;
}

void Capability::WriteJson(JsonWriter& writer) const
{
    writer.Value(ValueWithReadonly(*this));
}
} // namespace HushwaverCore
