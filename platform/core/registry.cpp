/*
 * Keeps a tree of keys and typed values under two root keys, and stores it as a text file with a
 * REGEDIT4 header. Key and value names are matched without regard to ASCII case but keep the
 * spelling they were created with. Each change rewrites the whole file through a temporary file
 * and a rename, unless a Batch is open; then one save happens when the last Batch ends. Load
 * refuses a file owned by another user or one that fails to parse, and marks the store broken.
 * While it is broken, every write is refused until DiscardCorruptFile or a successful Load clears
 * the mark.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "text_util.h"

namespace platform {

namespace {

// The position of each name must match the RegRoot value that Root() uses as an index. It also
// sets the order in which the roots are written.
constexpr std::string_view kRootNames[] = {"HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT"};

// The subkeys map is keyed by lower-case name, while the subkey's name field keeps the spelling it
// was first created with.
struct Key {
    std::string name;                                      // as created
    std::vector<std::pair<std::string, RegValue>> values;  // in order of creation
    // Lower-case value name to its place in values: a key may hold many values.
    std::unordered_map<std::string, std::size_t> index;
    std::map<std::string, Key> subkeys;  // by lower-case name

    // The returned pointer stays valid only until values changes size, as SetValue or EraseValue
    // can do.
    std::pair<std::string, RegValue>* FindValue(std::string_view n) {
        auto it = index.find(detail::AsciiLower(n));
        return it == index.end() ? nullptr : &values[it->second];
    }
    // A new name is appended with its own spelling. Writing an existing name in other case only
    // replaces the value: setting "Width" and then "WIDTH" leaves one value named "Width".
    void SetValue(std::string_view n, RegValue v) {
        auto [it, isNew] = index.try_emplace(detail::AsciiLower(n), values.size());
        if (isNew) {
            values.emplace_back(std::string(n), std::move(v));
        } else {
            values[it->second].second = std::move(v);
        }
    }
    // Places after the erased one shift down by one. With values a, b, c, erasing b at place 1
    // moves c's index entry from 2 to 1.
    bool EraseValue(std::string_view n) {
        auto it = index.find(detail::AsciiLower(n));
        if (it == index.end()) return false;
        const std::size_t at = it->second;
        index.erase(it);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
        for (auto& [lower, place] : index) {
            if (place > at) --place;
        }
        return true;
    }
};

std::vector<std::string> SplitKey(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Bytes below 0x20 and DEL count. Bytes of 0x80 and above do not, so UTF-8 names pass.
bool HasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Only backslash and double quote are escaped, so a"b becomes "a\"b", which is what ParseQuoted
// accepts.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// col starts at the length of the current line, counting the name and prefix already written. A
// wrap happens only after a comma, so each byte's two digits stay together.
void AppendHex(std::string& out, std::string_view prefix, const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    out += prefix;
    const std::size_t lineStart = out.rfind('\n');
    std::size_t col = lineStart == std::string::npos ? out.size() : out.size() - lineStart - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) {
            out += ',';
            ++col;
            // regedit wraps long hex lists the same way.
            if (col > 76) {
                out += "\\\n  ";
                col = 2;
            }
        }
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        col += 2;
    }
}

std::string FormatValue(const std::string& name, const RegValue& v) {
    // An empty value name is the key's default value and is written as @, which Parse reads back
    // as an empty name.
    std::string out = name.empty() ? "@" : Quote(name);
    out += '=';
    switch (v.type) {
        case RegType::String:
            if (HasControl(v.text)) {
                // Line breaks cannot live in a quoted string: the REG_SZ bytes, NUL-ended.
                std::vector<std::uint8_t> bytes(v.text.begin(), v.text.end());
                bytes.push_back(0);
                AppendHex(out, "hex(1):", bytes.data(), bytes.size());
            } else {
                out += Quote(v.text);
            }
            break;
        case RegType::Dword: {
            char buf[16];
            // The value is written as eight lower-case hex digits: 255 gives dword:000000ff,
            // matching the exact length Parse demands.
            std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
            out += buf;
            break;
        }
        case RegType::Binary:
            AppendHex(out, "hex:", v.data.data(), v.data.size());
            break;
    }
    out += '\n';
    return out;
}

// Writes the tree depth first, each key's values followed by its subkeys. Values come in creation
// order; subkeys come in lower-case name order, because of the map.
void FormatKey(std::string& out, const std::string& path, const Key& key) {
    out += "\n[" + path + "]\n";
    for (const auto& [name, value] : key.values) out += FormatValue(name, value);
    for (const auto& [lower, sub] : key.subkeys) FormatKey(out, path + "\\" + sub.name, sub);
}

// --- parsing ---------------------------------------------------------------

// A quoted string at s[i] ('"' there); i ends after the closing quote.
bool ParseQuoted(std::string_view s, std::size_t& i, std::string& out, std::string& why) {
    ++i;
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\') {
            if (i >= s.size() || (s[i] != '\\' && s[i] != '"')) {
                why = "bad escape in quoted text";
                return false;
            }
            c = s[i++];
        }
        out += c;
    }
    why = "unterminated quoted text";
    return false;
}

// Accepts either case; any other character gives -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = detail::AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A blank list gives zero bytes. Each byte must be exactly two digits, with blanks allowed around
// commas: "01, 2f" parses, while "1,2" and a trailing comma fail.
bool ParseHexList(std::string_view s, std::vector<std::uint8_t>& out, std::string& why) {
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    skipBlanks();
    if (i == s.size()) return true;
    for (;;) {
        skipBlanks();
        if (i + 2 > s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0) {
            why = "bad hex byte";
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
        i += 2;
        skipBlanks();
        if (i == s.size()) return true;
        if (s[i] != ',') {
            why = "bad hex list";
            return false;
        }
        ++i;
    }
}

// A trailing carriage return is trimmed too, so files with CRLF line ends parse the same as LF
// ones.
std::string_view Trim(std::string_view s) {
    return jx::AsciiTrimStart(jx::AsciiTrimEnd(s, " \t\r"), " \t");
}

}  // namespace

// Every member is guarded by mutex. The public methods lock it, and the helpers here expect it to
// be held already.
struct __attribute__((visibility("hidden"))) RegistryStore::Impl {
    std::filesystem::path folder;
    mutable std::mutex mutex;
    Key roots[2];
    // Set by Load when the file is foreign, unreadable or corrupt; cleared only by Load or
    // DiscardCorruptFile.
    bool broken = false;
    bool foreign = false;  // the file belongs to another user
    std::string loadError;
    std::string saveError;  // the last failed save's reason, until one succeeds
    // Number of live Batch objects; while above zero, changes are only marked dirty.
    int batchDepth = 0;
    // True from the first unsaved change until a Save succeeds.
    bool dirty = false;

    Key& Root(RegRoot r) { return roots[static_cast<int>(r)]; }

    // Gives null as soon as any part is missing; an empty path gives the root.
    Key* Find(RegRoot r, std::string_view path) {
        Key* k = &Root(r);
        for (const auto& part : SplitKey(path)) {
            auto it = k->subkeys.find(detail::AsciiLower(part));
            if (it == k->subkeys.end()) return nullptr;
            k = &it->second;
        }
        return k;
    }

    // Creates each missing part with its given spelling. created is set only when some part was
    // new, so the caller must start it at false.
    Key* Create(RegRoot r, std::string_view path, bool* created = nullptr) {
        Key* k = &Root(r);
        for (const auto& part : SplitKey(path)) {
            auto [it, isNew] = k->subkeys.try_emplace(detail::AsciiLower(part));
            if (isNew) {
                it->second.name = part;
                if (created) *created = true;
            }
            k = &it->second;
        }
        return k;
    }

    std::filesystem::path File() const { return folder / kFileName; }

    bool CheckWritable(std::string* error) const {
        if (!broken) return true;
        if (error)
            *error = "registry file " + File().string() + " is unreadable (" + loadError +
                     "); not overwriting it";
        return false;
    }

    // Outside a batch every change saves at once, and the save's result becomes the caller's
    // result.
    bool Changed(std::string* error) {
        dirty = true;
        return batchDepth > 0 ? true : Save(error);
    }

    bool Parse(std::string_view text, std::string& why);
    bool Save(std::string* error);
};

// Builds into local roots and moves them in only at the end. A parse that fails leaves the store's
// current contents as they were.
bool RegistryStore::Impl::Parse(std::string_view text, std::string& why) {
    Key fresh[2];
    Key* current = nullptr;
    int lineNo = 0;
    bool sawHeader = false;
    auto fail = [&](const std::string& w) {
        why = "line " + std::to_string(lineNo) + ": " + w;
        return false;
    };
    std::size_t pos = 0;
    // Three leading marker bytes, if present, are skipped before the header check.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
    auto nextLine = [&] {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        return Trim(raw);
    };
    while (pos < text.size()) {
        std::string_view line = nextLine();
        // Blank and ';' lines are skipped everywhere, even before the header.
        if (line.empty() || line[0] == ';') continue;
        if (!sawHeader) {
            // The first line that is neither blank nor a comment must be exactly the header.
            if (line != "REGEDIT4") return fail("missing REGEDIT4 header");
            sawHeader = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return fail("bad key line");
            std::string_view path = line.substr(1, line.size() - 2);
            // What no key name can hold (a NUL above all) is damage, not a name.
            if (HasControl(path)) return fail("control character in a key name");
            std::size_t slash = path.find('\\');
            // The root is the part before the first backslash, matched without regard to case. A
            // header naming a key seen before continues that same key.
            std::string_view root = path.substr(0, slash);
            int r = -1;
            for (int i = 0; i < 2; ++i) {
                if (detail::IEquals(root, kRootNames[i])) r = i;
            }
            if (r < 0) return fail("unknown root key \"" + std::string(root) + "\"");
            std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
            current = &fresh[r];
            for (const auto& part : SplitKey(rest)) {
                auto [it, isNew] = current->subkeys.try_emplace(detail::AsciiLower(part));
                if (isNew) it->second.name = part;
                current = &it->second;
            }
            continue;
        }
        // A value line before any key header cannot be placed, so the file is rejected.
        if (!current) return fail("value outside a key");
        std::string name;
        std::size_t i = 0;
        if (line[0] == '@') {
            i = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, i, name, why)) return fail(why);
            if (HasControl(name)) return fail("control character in a value name");
        } else {
            return fail("bad value line");
        }
        // No blanks are allowed between the name and '='.
        if (i >= line.size() || line[i] != '=') return fail("missing '='");
        std::string data(line.substr(i + 1));
        // Hex lists may go on over lines that end in '\\'.
        if (data.substr(0, 3) == "hex") {
            // A line ending in "hex:01,02,\" followed by a line "  03" joins to "hex:01,02,03",
            // because each following line is trimmed before it is appended.
            while (!data.empty() && data.back() == '\\' && pos < text.size()) {
                data.pop_back();
                data.append(nextLine());
            }
        }
        RegValue v;
        if (!data.empty() && data[0] == '"') {
            std::size_t j = 0;
            if (!ParseQuoted(data, j, v.text, why)) return fail(why);
            // Blanks after the closing quote are allowed; anything else is not.
            if (!Trim(std::string_view(data).substr(j)).empty())
                return fail("text after quoted value");
            v.type = RegType::String;
        } else if (data.substr(0, 6) == "dword:") {
            std::string_view h = std::string_view(data).substr(6);
            if (h.size() != 8) return fail("dword needs 8 hex digits");
            std::uint32_t d = 0;
            for (char c : h) {
                int x = HexDigit(c);
                if (x < 0) return fail("bad dword");
                d = d * 16 + static_cast<std::uint32_t>(x);
            }
            v.type = RegType::Dword;
            v.dword = d;
        } else if (data.substr(0, 4) == "hex:") {
            v.type = RegType::Binary;
            if (!ParseHexList(data.substr(4), v.data, why)) return fail(why);
        } else if (data.substr(0, 7) == "hex(1):") {
            std::vector<std::uint8_t> bytes;
            if (!ParseHexList(data.substr(7), bytes, why)) return fail(why);
            while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
            v.type = RegType::String;
            v.text.assign(bytes.begin(), bytes.end());
        } else {
            return fail("unknown value type");
        }
        // A value name that appears twice in a key keeps the later value.
        current->SetValue(name, std::move(v));
    }
    roots[0] = std::move(fresh[0]);
    roots[1] = std::move(fresh[1]);
    return true;
}

// Writes the whole store to a temporary file in the same folder, syncs it, then renames it over
// the file and syncs the folder. A failure at any step leaves the old file in place and removes
// the temporary file. Only success clears dirty and saveError.
bool RegistryStore::Impl::Save(std::string* error) {
    auto fail = [&](const std::string& what, int err) {
        saveError = what + ": " + detail::ErrnoText(err);
        if (error) *error = saveError;
        return false;
    };
    std::error_code ec;
    // Errors here are ignored; the mkdir below reports the failure if the folder still cannot be
    // made.
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + folder.string(), errno);
    }
    std::string out = "REGEDIT4\n";
    for (int r = 0; r < 2; ++r) {
        const Key& root = roots[r];
        if (!root.values.empty() || !root.subkeys.empty()) {
            FormatKey(out, std::string(kRootNames[r]), root);
        }
    }
    out += '\n';

    // mkstemp replaces the six X's. RemoveUnfinishedSaves looks for exactly that many characters
    // after the dot.
    std::string tmp = (folder / kFileName).string() + ".XXXXXX";
    int fd = mkstemp(tmp.data());  // 0600
    if (fd < 0) return fail("cannot create a temporary file in " + folder.string(), errno);
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            unlink(tmp.c_str());
            return fail("cannot write " + File().string(), err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so the new name never points at a partly
    // written file.
    if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        return fail("cannot write " + File().string(), err);
    }
    close(fd);
    // rename replaces the file in one step: a reader sees either the old file or the new one.
    if (rename(tmp.c_str(), File().c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return fail("cannot replace " + File().string(), err);
    }
    // Syncing the folder makes the rename itself last across a crash. Failing to open the folder
    // is ignored because the file is already in place.
    if (int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    dirty = false;
    saveError.clear();
    return true;
}

// ---------------------------------------------------------------------------

std::filesystem::path RegistryStore::DefaultFolder() {
    // XDG_CONFIG_HOME counts only when it is an absolute path. Without it, HOME is used, and
    // without HOME, /tmp.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "ombrix";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] == '/' ? home : "/tmp") / ".config" / "ombrix";
}

// A failed Load is not reported here; it shows only through IsBroken and LoadError.
RegistryStore::RegistryStore(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    Load();
}

// The last chance to save pending changes; errors are dropped, and a broken store is never
// written.
RegistryStore::~RegistryStore() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->dirty && !impl_->broken) impl_->Save(nullptr);
}

// The environment is read once, on the first call; OMBRIX_CONFIG_DIR counts only when it is an
// absolute path.
RegistryStore& RegistryStore::Default() {
    static RegistryStore store([] {
        const char* dir = std::getenv("OMBRIX_CONFIG_DIR");
        return dir && dir[0] == '/' ? std::filesystem::path(dir) : DefaultFolder();
    }());
    return store;
}

namespace {

// A save cut short (the program killed while writing) leaves its temporary file
// "registry.reg.XXXXXX" behind; the file itself is whole either way.
void RemoveUnfinishedSaves(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::string prefix = std::string(RegistryStore::kFileName) + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Only regular files named exactly "registry.reg." plus six characters are removed; other
        // names in the folder are left alone.
        if (name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
            entry.is_regular_file(ec)) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
}

}  // namespace

// The flags are reset before the checks, so a store that was broken can recover once the file is
// readable.
bool RegistryStore::Load(std::string* error) {
    std::lock_guard lock(impl_->mutex);
    auto& im = *impl_;
    RemoveUnfinishedSaves(im.folder);
    im.broken = false;
    im.foreign = false;
    im.loadError.clear();
    // Whoever else owns the file chose its values (in a folder another user can
    // write): it is neither read nor rewritten as this user's own.
    struct stat st {};
    // Compared with the effective uid, the identity under which the file would be rewritten.
    if (::stat(im.File().c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        im.broken = true;
        im.foreign = true;
        im.loadError = "registry file " + im.File().string() + " belongs to another user (uid " +
                       std::to_string(st.st_uid) + ")";
        if (error) *error = im.loadError;
        return false;
    }
    std::ifstream in(im.File(), std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A file that does not exist is an empty store, not a broken one. If exists itself fails,
        // the store is marked broken.
        if (!std::filesystem::exists(im.File(), ec) && !ec) {
            im.roots[0] = Key{};
            im.roots[1] = Key{};
            return true;
        }
        im.broken = true;
        im.loadError = "cannot read " + im.File().string();
    } else {
        std::stringstream ss;
        ss << in.rdbuf();
        std::string why;
        // in.bad catches a read error; when Parse was never reached, why is empty and "read error"
        // is reported.
        if (!in.bad() && im.Parse(ss.str(), why)) {
            im.dirty = false;
            return true;
        }
        im.broken = true;
        im.loadError = "corrupt registry file " + im.File().string() + ": " +
                       (why.empty() ? "read error" : why);
    }
    if (error) *error = im.loadError;
    return false;
}

// Moves the file to a ".bad" name, replacing any earlier one; a missing file also counts as
// success. The store is then empty and writable, and the next change creates a fresh file.
bool RegistryStore::DiscardCorruptFile(std::string* error) {
    std::lock_guard lock(impl_->mutex);
    auto& im = *impl_;
    std::string bad = im.File().string() + ".bad";
    if (rename(im.File().c_str(), bad.c_str()) != 0 && errno != ENOENT) {
        if (error)
            *error = "cannot move " + im.File().string() + " aside: " + detail::ErrnoText(errno);
        return false;
    }
    im.roots[0] = Key{};
    im.roots[1] = Key{};
    im.broken = false;
    im.foreign = false;
    im.loadError.clear();
    im.dirty = false;
    return true;
}

bool RegistryStore::IsBroken() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->broken;
}

bool RegistryStore::IsForeign() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->foreign;
}

std::string RegistryStore::LoadError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loadError;
}

// No lock is taken, since folder is set in the constructor and never changed.
std::filesystem::path RegistryStore::FilePath() const {
    return impl_->File();
}

bool RegistryStore::KeyExists(RegRoot root, std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->Find(root, key) != nullptr;
}

// Nothing is saved when every part of the path already existed.
bool RegistryStore::CreateKey(RegRoot root, std::string_view key, std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->CheckWritable(error)) return false;
    if (HasControl(key)) {
        if (error) *error = "key name with control characters";
        return false;
    }
    bool created = false;
    impl_->Create(root, key, &created);
    return created ? impl_->Changed(error) : true;
}

// Removes the key together with all its subkeys and values. A missing key gives false without
// setting error.
bool RegistryStore::DeleteKey(RegRoot root, std::string_view key, std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->CheckWritable(error)) return false;
    auto parts = SplitKey(key);
    if (parts.empty()) {
        if (error) *error = "cannot delete a root key";
        return false;
    }
    std::string last = detail::AsciiLower(parts.back());
    parts.pop_back();
    Key* parent = &impl_->Root(root);
    for (const auto& part : parts) {
        auto it = parent->subkeys.find(detail::AsciiLower(part));
        if (it == parent->subkeys.end()) return false;
        parent = &it->second;
    }
    if (parent->subkeys.erase(last) == 0) return false;
    return impl_->Changed(error);
}

// Names come in lower-case order, because of the map, but with their stored spelling.
std::vector<std::string> RegistryStore::SubKeys(RegRoot root, std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    if (Key* k = impl_->Find(root, key)) {
        for (const auto& [lower, sub] : k->subkeys) out.push_back(sub.name);
    }
    return out;
}

// Names come in the order the values were first created.
std::vector<std::string> RegistryStore::ValueNames(RegRoot root, std::string_view key) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    if (Key* k = impl_->Find(root, key)) {
        for (const auto& v : k->values) out.push_back(v.first);
    }
    return out;
}

// True for a value of any type.
bool RegistryStore::ValueExists(RegRoot root, std::string_view key, std::string_view name) const {
    return ReadValue(root, key, name).has_value();
}

std::optional<RegValue> RegistryStore::ReadValue(RegRoot root, std::string_view key,
                                                 std::string_view name) const {
    std::lock_guard lock(impl_->mutex);
    Key* k = impl_->Find(root, key);
    if (!k) return std::nullopt;
    auto* v = k->FindValue(name);
    if (!v) return std::nullopt;
    // Returns a copy, so the caller holds no reference into the tree after the lock is released.
    return v->second;
}

std::optional<std::string> RegistryStore::ReadString(RegRoot root, std::string_view key,
                                                     std::string_view name) const {
    auto v = ReadValue(root, key, name);
    // A value of another type counts as absent.
    if (!v || v->type != RegType::String) return std::nullopt;
    return std::move(v->text);
}

std::optional<std::uint32_t> RegistryStore::ReadDword(RegRoot root, std::string_view key,
                                                      std::string_view name) const {
    auto v = ReadValue(root, key, name);
    if (!v || v->type != RegType::Dword) return std::nullopt;
    return v->dword;
}

std::optional<std::vector<std::uint8_t>> RegistryStore::ReadBinary(RegRoot root,
                                                                   std::string_view key,
                                                                   std::string_view name) const {
    auto v = ReadValue(root, key, name);
    if (!v || v->type != RegType::Binary) return std::nullopt;
    return std::move(v->data);
}

bool RegistryStore::WriteValue(RegRoot root, std::string_view key, std::string_view name,
                               const RegValue& value, std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->CheckWritable(error)) return false;
    if (HasControl(key) || HasControl(name)) {
        if (error) *error = "key or value name with control characters";
        return false;
    }
    // The whole key path is created if missing.
    Key* k = impl_->Create(root, key);
    RegValue stored = value;
    // Fields that do not belong to the value's type are cleared, so the stored value carries only
    // its own type's data.
    if (stored.type != RegType::String) stored.text.clear();
    if (stored.type != RegType::Dword) stored.dword = 0;
    if (stored.type != RegType::Binary) stored.data.clear();
    k->SetValue(name, std::move(stored));
    return impl_->Changed(error);
}

bool RegistryStore::WriteString(RegRoot root, std::string_view key, std::string_view name,
                                std::string_view value, std::string* error) {
    RegValue v;
    v.type = RegType::String;
    v.text = value;
    return WriteValue(root, key, name, v, error);
}

bool RegistryStore::WriteDword(RegRoot root, std::string_view key, std::string_view name,
                               std::uint32_t value, std::string* error) {
    RegValue v;
    v.type = RegType::Dword;
    v.dword = value;
    return WriteValue(root, key, name, v, error);
}

bool RegistryStore::WriteBinary(RegRoot root, std::string_view key, std::string_view name,
                                std::span<const std::uint8_t> value, std::string* error) {
    RegValue v;
    v.type = RegType::Binary;
    v.data.assign(value.begin(), value.end());
    return WriteValue(root, key, name, v, error);
}

// A missing key or value gives false and triggers no save.
bool RegistryStore::DeleteValue(RegRoot root, std::string_view key, std::string_view name,
                                std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->CheckWritable(error)) return false;
    Key* k = impl_->Find(root, key);
    if (!k || !k->EraseValue(name)) return false;
    return impl_->Changed(error);
}

std::string RegistryStore::SaveError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->saveError;
}

// Nothing is written when there are no unsaved changes, even if the store is broken.
bool RegistryStore::Flush(std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->dirty) return true;
    if (!impl_->CheckWritable(error)) return false;
    return impl_->Save(error);
}

// While any Batch lives, changes only mark the store dirty.
RegistryStore::Batch::Batch(RegistryStore& store) : store_(store) {
    std::lock_guard lock(store_.impl_->mutex);
    ++store_.impl_->batchDepth;
}

// The lock is released before Flush, which takes the same non-recursive mutex. Only the outermost
// Batch flushes, and its error result is dropped.
RegistryStore::Batch::~Batch() {
    {
        std::lock_guard lock(store_.impl_->mutex);
        if (--store_.impl_->batchDepth > 0) return;
    }
    store_.Flush();
}

}  // namespace platform
