/*
 * Keeps the database key as 64 hex characters in a file under the config folder. The file is read
 * only when it is a regular file owned by this user with no group or other permission bits.
 * readKeyFile reports absence through exists rather than an error, which lets loadDatabaseKey
 * answer nullopt and lets loadOrCreateDatabaseKey make a key from 32 random bytes. A new key is
 * written to a temporary file and hard-linked into place, so the key file appears whole or not at
 * all.
 */
#include "appdb/DbKey.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "appdb/Paths.h"
#include "foundation/AsciiText.h"

namespace appdb {

namespace {

const char* kKeyFile = "userdb.key";

// Exactly 64 characters, each a hex digit in either case: the text of a 32-byte key.
bool isKeyText(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string readKeyFile(const std::string& path, bool& exists) {
    // Non-blocking: a pipe put in its place must not hang the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            exists = false;
            return {};
        }
        throw DbKeyError(DbKeyError::Kind::Unreadable,
                         "cannot read " + path + ": " + std::strerror(errno));
    }
    exists = true;
    // Whoever else can read the key can read every database; whoever else owns
    // or can write it can swap it.
    struct stat st {};
    // If fstat fails, st stays zeroed, so the file is reported as not a plain file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        // Not a question of permissions: no mode makes a folder a key file.
        throw DbKeyError(DbKeyError::Kind::Unreadable,
                         path + (folder ? " is a folder, not a file" : " is not a plain file"));
    }
    // The owner must be the effective user and no group or other bit may be set, e.g. mode 0640 is
    // refused while 0600 or 0400 pass.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        throw DbKeyError(DbKeyError::Kind::NotPrivate,
                         path +
                             " is not a private file of this user: the database key is "
                             "not used (expected owner only, mode 0600)");
    }
    // A single read of up to 128 bytes. Trailing newline, carriage return and space are trimmed,
    // so the newline written with the key does not count; anything left that is not exactly 64 hex
    // digits is reported as damaged.
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    s.resize(jx::AsciiTrimEnd(s, "\n\r ").size());
    if (!isKeyText(s))
        throw DbKeyError(DbKeyError::Kind::Damaged, path + " does not hold a database key");
    return s;
}

}  // namespace

// XDG_CONFIG_HOME is used only when it is an absolute path. Otherwise HOME is used, or the current
// folder when HOME is unset or empty; e.g. HOME=/home/u gives /home/u/.config/ombrix.
std::string defaultConfigDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/ombrix";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/ombrix";
}

std::string databaseKeyFile(const std::string& configDir) {
    return configDir + "/" + kKeyFile;
}

std::optional<std::string> loadDatabaseKey(const std::string& configDir) {
    bool exists = false;
    std::string key = readKeyFile(databaseKeyFile(configDir), exists);
    if (!exists) return std::nullopt;
    return key;
}

std::string loadOrCreateDatabaseKey(const std::string& configDir) {
    const std::string path = databaseKeyFile(configDir);
    bool exists = false;
    std::string key = readKeyFile(path, exists);
    if (exists) return key;

    forceFolders(configDir);
    unsigned char raw[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted, so the loop retries until
    // all 32 bytes are filled.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    // key is still empty here, because readKeyFile returns empty for a missing file. Each byte
    // adds two lowercase digits, e.g. 0x3c gives "3c".
    for (unsigned char b : raw) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    // Written to a private temp file and linked in place: a second process
    // racing us keeps whichever key landed first.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    std::string line = key + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + tmp);
    }
    // link fails with EEXIST when the key file already exists and leaves that file untouched; the
    // key found there is then read and returned instead. The temporary name is removed either way.
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        if (err == EEXIST) return readKeyFile(path, exists);
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(err));
    }
    return key;
}

}  // namespace appdb
