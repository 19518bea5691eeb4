#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/Event.h"

namespace HushwaverCore
{
// Argument of SettingsService::SettingUpdated; valid only during the listener call.
struct UpdatedSettingNotification
{
    std::string_view section;
    std::string_view key;
    const toml::node* value = nullptr;
};

// The settings document ("config.toml"), held in memory and rewritten whole
// after every change. Safe to use from any thread: one mutex guards the
// document and the file; listeners run after it is released; readers get copies.
class SettingsService
{
public:
    explicit SettingsService(const std::string& path);

    static std::string GetConfigPath(const std::string& fileName);

    // A copy of the stored node, or null when the section or key is missing.
    std::shared_ptr<const toml::node> GetNode(const std::string& section, const std::string& key) const;

    // A copy of the section; a missing section is first added, empty, in memory.
    // A top-level name holding a plain value gives nothing and keeps its value.
    std::optional<toml::table> GetOrCreateSection(const std::string& section);

    // {"settings" = copy of the document}
    toml::table GetAllSettings() const;

    void Set(const std::string& section, const std::string& key, const std::string& value);
    void Set(const std::string& section, const std::string& key, const char* value);
    void Set(const std::string& section, const std::string& key, double value);
    void Set(const std::string& section, const std::string& key, int64_t value);
    void Set(const std::string& section, const std::string& key, bool value);
    void Set(const std::string& section, const std::string& key, const toml::array& value);
    void Set(const std::string& section, const std::string& key, const toml::table& value);
    void Set(const std::string& section, const std::string& key, const toml::node& value);
    void Set(const std::string& section, const std::string& key, const toml::node* value);

    void SetAllSettings(const toml::table& document);

    const std::string& GetPath() const { return path; }

    Event<const UpdatedSettingNotification&> SettingUpdated;

    // Helpers shared with the code that converts settings.
    static std::shared_ptr<toml::node> CopyNode(const toml::node& node);

private:
    void RemoveLeftoverTemporaries() const;
    void Load();
    static toml::table MakeDefaults();
    static void MergeDefaults(toml::table& document, const toml::table& defaults);
    void Save() const; // the caller holds the mutex
    void SetNode(const std::string& section, const std::string& key, const toml::node& value);
    static toml::table& SectionForWrite(toml::table& document, const std::string& section);

    mutable std::mutex mutex;
    toml::table document;
    std::string path;
};
} // namespace HushwaverCore
