// The per-install key of the user databases: 256 random bits kept as hex in a
// 0600 file of the user's config folder, made on first use and never replaced.
#pragma once

#include <optional>
#include <string>

namespace appdb {

// The config folder of this program: $XDG_CONFIG_HOME/ombrix, else ~/.config/ombrix.
std::string defaultConfigDir();

// <configDir>/userdb.key
std::string databaseKeyFile(const std::string& configDir);

// Reads the key; nullopt when the file is missing (nothing is made). Throws when
// the file does not hold a key, or is not a regular file owned by this user that
// no one else may read or write.
std::optional<std::string> loadDatabaseKey(const std::string& configDir);

// Reads the key from <configDir>/userdb.key, creating folder (0700) and file (0600)
// when missing. A file that exists but does not hold a key, or is not private,
// throws: replacing it would lock the user out of every database made with it.
std::string loadOrCreateDatabaseKey(const std::string& configDir);

}  // namespace appdb
