#pragma once

#include <chrono>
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
//
// One process at a time changes the file: the one that holds the advisory
// lock (flock) on the settings folder, taken by the constructor and kept for
// the life of the process. A store whose folder another process holds reads
// the file and changes nothing on disk: no clean-up, no save; its Set throws.
//
// A settings file that is a symbolic link stays one: saves replace the file
// it leads to, in that file's folder, by the same rules. The lock stays on
// the settings folder, where the link is.
class SettingsService
{
public:
    explicit SettingsService(const std::string& path);
    ~SettingsService();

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

    // True when this process holds the settings folder (or the folder cannot
    // be locked at all, where the store works unguarded).
    bool OwnsFolder() const;
    // Waits at most limit for the process that holds the folder to let it
    // go, then does what the constructor does for a holder: removes
    // leftovers, reads the file again, adds the defaults and saves. False
    // when the folder is still held: nothing was changed.
    bool WaitForFolder(std::chrono::milliseconds limit);

    Event<const UpdatedSettingNotification&> SettingUpdated;

    // Helpers shared with the code that converts settings.
    static std::shared_ptr<toml::node> CopyNode(const toml::node& node);

private:
    class FolderLock;

    void StartAsHolder();
    void RemoveLeftoverTemporaries() const;
    void Load();
    static toml::table MakeDefaults();
    static void MergeDefaults(toml::table& document, const toml::table& defaults);
    // Both under the mutex. Only the holder of the folder changes anything.
    void RequireHolder() const;
    void Save() const;
    void SetNode(const std::string& section, const std::string& key, const toml::node& value);
    static toml::table& SectionForWrite(toml::table& document, const std::string& section);

    mutable std::mutex mutex;
    toml::table document;
    std::string path;
    // Null when another process holds the folder (or it cannot be locked).
    std::unique_ptr<FolderLock> folderLock;
    // False while another process holds the folder: nothing is written.
    bool owner = false;
};
} // namespace HushwaverCore
