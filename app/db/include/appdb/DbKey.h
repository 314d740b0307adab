// The per-install key of the user databases: 256 random bits kept as hex in a
// 0600 file of the user's config folder, made on first use and never replaced.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace appdb {

// What is wrong with the key file, so the user can be told what to do.
class DbKeyError : public std::runtime_error {
public:
    enum class Kind { Missing, Damaged, NotPrivate, Unreadable };
    DbKeyError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The config folder of this program: $XDG_CONFIG_HOME/ombrix, else ~/.config/ombrix.
std::string defaultConfigDir();

// <configDir>/userdb.key
std::string databaseKeyFile(const std::string& configDir);

// Reads the key; nullopt when the file is missing (nothing is made). Throws DbKeyError when
// the file does not hold a key, or is not a regular file owned by this user that
// no one else may read or write.
std::optional<std::string> loadDatabaseKey(const std::string& configDir);

// Reads the key from <configDir>/userdb.key, creating folder (0700) and file (0600)
// when missing. A file that exists but does not hold a key, or is not private,
// throws: replacing it would lock the user out of every database made with it.
std::string loadOrCreateDatabaseKey(const std::string& configDir);

}  // namespace appdb
