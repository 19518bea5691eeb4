#include "core/SettingsService.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// A save writes "config.toml.tmp-XXXXXX" (mkstemp's six letters and digits)
// and renames it over "config.toml": a name nobody gives a copy of their own.
constexpr const char* TemporaryInfix = ".tmp-";
constexpr size_t TemporarySuffixLength = 6;

bool IsTemporaryName(const std::string& name, const std::string& fileName)
{
    const std::string prefix = fileName + TemporaryInfix;
    if (name.size() != prefix.size() + TemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void WriteAll(int fd, const std::string& text, const std::string& path)
{
    size_t offset = 0;
    while (offset < text.size())
    {
        ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Failed to write to file: " + path);
        }
        offset += static_cast<size_t>(n);
    }
}

std::filesystem::path FolderOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? "." : folder;
}

// The file a save replaces: the settings file itself, or, when it is a
// symbolic link (into a dotfiles folder, say), the file the link leads to, so
// that the link stays and keeps following the settings. A link to nothing
// throws: there is no file of the user's to replace, and a save must not
// replace the link.
std::string SaveTarget(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (!error)
        return target.string();
    if (error != std::errc::no_such_file_or_directory)
    {
        std::error_code linkError;
        throw std::runtime_error("Failed to open file for writing: " + path + ": a symbolic link to " +
                                 std::filesystem::read_symlink(path, linkError).string() + ": " + error.message());
    }
    // Along a chain of links, the one to name is the link whose target is
    // missing: that is the one the user has to mend.
    std::filesystem::path link = path;
    std::filesystem::path leadsTo;
    for (int hop = 0; hop < 40; ++hop)
    {
        std::error_code linkError;
        leadsTo = std::filesystem::read_symlink(link, linkError);
        const std::filesystem::path next = leadsTo.is_absolute() ? leadsTo : link.parent_path() / leadsTo;
        if (linkError || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        // Its folder as the kernel finds it: a ".." after a linked folder
        // leads out of the folder linked to, not back up the text.
        std::error_code folderError;
        const std::filesystem::path folder = std::filesystem::canonical(next.parent_path(), folderError);
        link = folderError ? next : folder / next.filename();
    }
    throw std::runtime_error("Failed to open file for writing: " + link.string() + ": a symbolic link to " +
                             leadsTo.string() + ", which does not exist");
}

// Removes the leftovers of saves into fileName in directory.
void RemoveLeftoversIn(const std::filesystem::path& directory, const std::string& fileName)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error))
    {
        const std::filesystem::path& candidate = entry->path();
        if (!IsTemporaryName(candidate.filename().string(), fileName))
            continue;
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(candidate.c_str()) == 0)
            Logger::Log(LogLevel::Info, "Removed a leftover copy of the settings: %s", candidate.c_str());
    }
}
} // namespace

// The lock of this process on a settings folder: an flock on the folder
// itself, so that it leaves no file behind. The kernel releases it when the
// process ends, however it ends. Every store of the process on that folder
// shares the one lock, which goes with the last of them.
class SettingsService::FolderLock
{
public:
    enum class Outcome
    {
        Held,          // this process holds the folder
        HeldElsewhere, // another process does
        Unavailable,   // the folder cannot be locked (a file system without locks)
    };

    // Without waiting: another process's lock goes only when that process
    // lets it go or ends.
    static std::pair<std::unique_ptr<FolderLock>, Outcome> Take(const std::filesystem::path& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return {nullptr, Outcome::Unavailable};
        struct stat st{};
        if (::fstat(fd, &st) != 0)
        {
            ::close(fd);
            return {nullptr, Outcome::Unavailable};
        }
        const Key key{st.st_dev, st.st_ino};
        {
            std::lock_guard lock(HeldMutex());
            if (auto held = Held().find(key); held != Held().end())
            {
                ++held->second.users;
                ::close(fd);
                return {std::unique_ptr<FolderLock>(new FolderLock(key)), Outcome::Held};
            }
            return Finish(fd, key, Flock(fd, LOCK_EX | LOCK_NB));
        }
    }

    ~FolderLock()
    {
        std::lock_guard lock(HeldMutex());
        auto held = Held().find(key);
        if (held != Held().end() && --held->second.users == 0)
        {
            ::close(held->second.fd);
            Held().erase(held);
        }
    }

    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    using Key = std::pair<dev_t, ino_t>;
    struct Lock
    {
        int fd;
        size_t users;
    };

    explicit FolderLock(Key key) : key(key) {}

    static std::mutex& HeldMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<Key, Lock>& Held()
    {
        static std::map<Key, Lock> held;
        return held;
    }

    // 0, or the error of flock.
    static int Flock(int fd, int operation)
    {
        while (::flock(fd, operation) != 0)
        {
            if (errno != EINTR)
                return errno;
        }
        return 0;
    }

    // Under HeldMutex.
    static std::pair<std::unique_ptr<FolderLock>, Outcome> Finish(int fd, Key key, int error)
    {
        if (error != 0)
        {
            ::close(fd);
            return {nullptr, error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable};
        }
        Held().emplace(key, Lock{fd, 1});
        return {std::unique_ptr<FolderLock>(new FolderLock(key)), Outcome::Held};
    }

    Key key;
};

SettingsService::SettingsService(const std::string& path) : path(path)
{
    const std::filesystem::path folder = FolderOf(path);
    std::filesystem::create_directories(folder);
    auto [lock, outcome] = FolderLock::Take(folder);
    folderLock = std::move(lock);
    // Where no lock can be had at all, the store works as it would alone.
    owner = outcome != FolderLock::Outcome::HeldElsewhere;
    if (owner)
    {
        StartAsHolder();
        return;
    }
    // Another instance runs on these settings: read them, touch nothing.
    Load();
    MergeDefaults(document, MakeDefaults());
}

SettingsService::~SettingsService() = default;

void SettingsService::StartAsHolder()
{
    std::lock_guard lock(mutex);
    RemoveLeftoverTemporaries();
    document = toml::table{};
    Load();
    MergeDefaults(document, MakeDefaults());
    Save();
}

bool SettingsService::OwnsFolder() const
{
    std::lock_guard lock(mutex);
    return owner;
}

bool SettingsService::WaitForFolder(std::chrono::milliseconds limit)
{
    if (OwnsFolder())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        auto [lock, outcome] = FolderLock::Take(FolderOf(path));
        if (outcome != FolderLock::Outcome::HeldElsewhere)
        {
            {
                std::lock_guard guard(mutex);
                folderLock = std::move(lock);
                owner = true;
            }
            StartAsHolder();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // flock offers no wait with a time limit: ask again a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string SettingsService::GetConfigPath(const std::string& fileName)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] != '\0')
        return std::string(xdg) + "/hushwaver/" + fileName;
    const char* home = std::getenv("HOME");
    if (home != nullptr)
        return std::string(home) + "/.config/hushwaver/" + fileName;
    throw std::runtime_error("Cannot determine config path");
}

// A save killed between creating its temporary file and renaming it leaves
// that file behind: a whole copy of the settings, keys included. Only regular
// files of ours named like our temporaries go, beside the settings file and,
// when it is a link, beside the file it leads to, where its saves write;
// nothing here stops start-up.
void SettingsService::RemoveLeftoverTemporaries() const
{
    RemoveLeftoversIn(FolderOf(path), std::filesystem::path(path).filename().string());
    std::string target;
    try
    {
        target = SaveTarget(path);
    }
    catch (const std::runtime_error&)
    {
        return; // a link to nothing: the save says so
    }
    if (target != path)
        RemoveLeftoversIn(FolderOf(target), std::filesystem::path(target).filename().string());
}

void SettingsService::Load()
{
    // Only a missing file means "defaults only". Anything that exists but
    // cannot be read (no permission, a directory, an I/O error) stops start-up
    // and is left as it is, so a later save never replaces settings we could
    // not see.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        int error = errno;
        if (error == ENOENT)
            return;
        throw std::runtime_error("Failed to read settings file: " + path + ": " + std::strerror(error));
    }
    std::string text;
    try
    {
        struct stat st{};
        if (::fstat(fd, &st) != 0)
            throw std::runtime_error("Failed to read settings file: " + path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error("Failed to read settings file: " + path + ": not a regular file");
        char chunk[8192];
        for (;;)
        {
            ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("Failed to read settings file: " + path + ": " + std::strerror(errno));
            }
            if (n == 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    catch (...)
    {
        ::close(fd);
        throw;
    }
    ::close(fd);
    try
    {
        document = toml::parse(text, path);
    }
    catch (const toml::parse_error& error)
    {
        const toml::source_position& where = error.source().begin;
        throw std::runtime_error(std::string("Failed to parse TOML file: ") + std::string(error.description()) +
                                 " (" + path + ", line " + std::to_string(where.line) + ", column " +
                                 std::to_string(where.column) + ")");
    }
}

toml::table SettingsService::MakeDefaults()
{
    return toml::table{{"hushwaver", toml::table{
                                         {"animation", true},
                                         {"aap_mic_agc", true},
                                         {"aap_mic_a2dp_reset", true},
                                         {"aap_mic_keep_alive", true},
                                         {"logLevel", 20},
                                     }}};
}

void SettingsService::MergeDefaults(toml::table& target, const toml::table& defaults)
{
    for (const auto& [name, node] : defaults)
    {
        const toml::table* defaultTable = node.as_table();
        if (defaultTable == nullptr)
            continue;
        toml::node* existing = target.get(name);
        if (existing == nullptr || !existing->is_table())
            target.insert_or_assign(name, toml::table{});
        toml::table& section = *target.get(name)->as_table();
        for (const auto& [key, value] : *defaultTable)
        {
            if (!section.contains(key.str()))
                section.insert(key, *CopyNode(value));
        }
    }
}

void SettingsService::RequireHolder() const
{
    // The file is the holder's: a save from here could undo a newer one.
    if (!owner)
        throw std::runtime_error("Settings are held by another instance: " + path);
}

void SettingsService::Save() const
{
    if (const std::filesystem::path directory = std::filesystem::path(path).parent_path(); !directory.empty())
        std::filesystem::create_directories(directory);
    const std::string target = SaveTarget(path);
    const std::filesystem::path directory = FolderOf(target);

    std::ostringstream out;
    out << document << "\n";
    const std::string text = out.str();

    // A temporary file beside the real one, created owner-only before any byte
    // is written, then renamed over it: a crash leaves the old or the new file.
    std::string temporary = target + TemporaryInfix + std::string(TemporarySuffixLength, 'X');
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("Failed to open file for writing: " + path);
    temporary.assign(name.data());
    try
    {
        ::fchmod(fd, 0600);
        WriteAll(fd, text, path);
        if (::fsync(fd) != 0)
            throw std::runtime_error("Failed to write to file: " + path);
        if (::close(fd) != 0)
        {
            fd = -1;
            throw std::runtime_error("Failed to write to file: " + path);
        }
        fd = -1;
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw std::runtime_error("Failed to open file for writing: " + path);
    }
    catch (...)
    {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0)
    {
        ::fsync(directoryFd);
        ::close(directoryFd);
    }
}

std::shared_ptr<toml::node> SettingsService::CopyNode(const toml::node& node)
{
    return node.visit([](const auto& concrete) -> std::shared_ptr<toml::node> {
        return std::make_shared<std::decay_t<decltype(concrete)>>(concrete);
    });
}

std::shared_ptr<const toml::node> SettingsService::GetNode(const std::string& section, const std::string& key) const
{
    std::lock_guard lock(mutex);
    const toml::table* table = document[section].as_table();
    if (table == nullptr)
        return nullptr;
    const toml::node* node = table->get(key);
    if (node == nullptr)
        return nullptr;
    return CopyNode(*node);
}

std::optional<toml::table> SettingsService::GetOrCreateSection(const std::string& section)
{
    std::lock_guard lock(mutex);
    toml::node* node = document.get(section);
    if (node == nullptr)
    {
        document.insert(section, toml::table{});
        return toml::table{};
    }
    if (const toml::table* table = node->as_table())
        return *table;
    return std::nullopt;
}

toml::table SettingsService::GetAllSettings() const
{
    std::lock_guard lock(mutex);
    return toml::table{{"settings", document}};
}

toml::table& SettingsService::SectionForWrite(toml::table& target, const std::string& section)
{
    toml::node* node = target.get(section);
    if (node == nullptr || !node->is_table())
        target.insert_or_assign(section, toml::table{});
    return *target.get(section)->as_table();
}

void SettingsService::SetNode(const std::string& section, const std::string& key, const toml::node& value)
{
    std::shared_ptr<toml::node> stored;
    {
        std::lock_guard lock(mutex);
        RequireHolder();
        toml::table& table = SectionForWrite(document, section);
        value.visit([&](const auto& concrete) { table.insert_or_assign(key, concrete); });
        Save();
        stored = CopyNode(*table.get(key));
    }
    SettingUpdated.Fire(UpdatedSettingNotification{section, key, stored.get()});
}

void SettingsService::Set(const std::string& section, const std::string& key, const std::string& value)
{
    SetNode(section, key, toml::value<std::string>(value));
}

void SettingsService::Set(const std::string& section, const std::string& key, const char* value)
{
    SetNode(section, key, toml::value<std::string>(std::string(value)));
}

void SettingsService::Set(const std::string& section, const std::string& key, double value)
{
    SetNode(section, key, toml::value<double>(value));
}

void SettingsService::Set(const std::string& section, const std::string& key, int64_t value)
{
    SetNode(section, key, toml::value<int64_t>(value));
}

void SettingsService::Set(const std::string& section, const std::string& key, bool value)
{
    SetNode(section, key, toml::value<bool>(value));
}

void SettingsService::Set(const std::string& section, const std::string& key, const toml::array& value)
{
    SetNode(section, key, value);
}

void SettingsService::Set(const std::string& section, const std::string& key, const toml::table& value)
{
    SetNode(section, key, value);
}

void SettingsService::Set(const std::string& section, const std::string& key, const toml::node& value)
{
    SetNode(section, key, value);
}

void SettingsService::Set(const std::string& section, const std::string& key, const toml::node* value)
{
    if (value != nullptr)
        SetNode(section, key, *value);
}

void SettingsService::SetAllSettings(const toml::table& incoming)
{
    const toml::table* settings = incoming["settings"].as_table();
    if (settings == nullptr)
        throw std::invalid_argument("Table must contain 'settings' root key");

    struct Stored
    {
        std::string section;
        std::string key;
        std::shared_ptr<toml::node> value;
    };
    std::vector<Stored> changes;
    {
        std::lock_guard lock(mutex);
        RequireHolder();
        for (const auto& [name, node] : *settings)
        {
            const toml::table* source = node.as_table();
            if (source == nullptr)
                continue;
            toml::table& section = SectionForWrite(document, std::string(name.str()));
            for (const auto& [key, value] : *source)
                value.visit([&, &entryKey = key](const auto& concrete) { section.insert_or_assign(entryKey, concrete); });
        }
        Save();
        for (const auto& [name, node] : *settings)
        {
            const toml::table* source = node.as_table();
            if (source == nullptr)
                continue;
            const toml::table& section = *document.get(name)->as_table();
            for (const auto& [key, value] : *source)
                changes.push_back({std::string(name.str()), std::string(key.str()), CopyNode(*section.get(key))});
        }
    }
    for (const auto& change : changes)
        SettingUpdated.Fire(UpdatedSettingNotification{change.section, change.key, change.value.get()});
}
} // namespace HushwaverCore
