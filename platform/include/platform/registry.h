#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

enum class RegRoot { CurrentUser, ClassesRoot };
enum class RegType { String, Dword, Binary };

struct RegValue {
    RegType type = RegType::String;
    std::string text;                // String (UTF-8)
    std::uint32_t dword = 0;         // Dword
    std::vector<std::uint8_t> data;  // Binary
};

// The registry kept as one REGEDIT4-style text file. Key paths are given without
// the root, separated by '\\' ("Software\\Tarv1511\\Ombrix\\1.0"); an empty value
// name is the key's default value. Keys and value names compare case-insensitively
// and keep the case they were created with. Every change is written to disk at
// once (atomic replace, mode 0600) unless a Batch is open. Thread-safe.
class OMBRIX_PLATFORM_API RegistryStore {
public:
    // $XDG_CONFIG_HOME/ombrix (or ~/.config/ombrix).
    static std::filesystem::path DefaultFolder();
    static constexpr const char* kFileName = "registry.reg";

    // Loads the file at once (see Load; the outcome is in LoadError()).
    explicit RegistryStore(std::filesystem::path folder = DefaultFolder());
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // The process-wide store in DefaultFolder() (or $OMBRIX_CONFIG_DIR when set).
    static RegistryStore& Default();

    // Reads the file; a missing file is an empty registry. A corrupt or unreadable
    // file fails with a message, and the store then refuses every change until
    // DiscardCorruptFile() so the file is never overwritten blindly.
    bool Load(std::string* error = nullptr);
    // Moves a corrupt file aside (to "registry.reg.bad") and starts empty.
    bool DiscardCorruptFile(std::string* error = nullptr);
    bool IsBroken() const;
    // Broken because the file belongs to another user (it is not read).
    bool IsForeign() const;
    // Why the last Load failed; empty after a good one.
    std::string LoadError() const;
    std::filesystem::path FilePath() const;

    bool KeyExists(RegRoot root, std::string_view key) const;
    // Creates the key and any missing parents.
    bool CreateKey(RegRoot root, std::string_view key, std::string* error = nullptr);
    // Deletes the key with all its subkeys and values. False if it did not exist.
    bool DeleteKey(RegRoot root, std::string_view key, std::string* error = nullptr);
    std::vector<std::string> SubKeys(RegRoot root, std::string_view key) const;
    std::vector<std::string> ValueNames(RegRoot root, std::string_view key) const;

    bool ValueExists(RegRoot root, std::string_view key, std::string_view name) const;
    std::optional<RegValue> ReadValue(RegRoot root, std::string_view key,
                                      std::string_view name) const;
    // Empty when missing or of another type.
    std::optional<std::string> ReadString(RegRoot root, std::string_view key,
                                          std::string_view name) const;
    std::optional<std::uint32_t> ReadDword(RegRoot root, std::string_view key,
                                           std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> ReadBinary(RegRoot root, std::string_view key,
                                                        std::string_view name) const;

    // Writes create the key when missing.
    bool WriteValue(RegRoot root, std::string_view key, std::string_view name,
                    const RegValue& value, std::string* error = nullptr);
    bool WriteString(RegRoot root, std::string_view key, std::string_view name,
                     std::string_view value, std::string* error = nullptr);
    bool WriteDword(RegRoot root, std::string_view key, std::string_view name, std::uint32_t value,
                    std::string* error = nullptr);
    bool WriteBinary(RegRoot root, std::string_view key, std::string_view name,
                     std::span<const std::uint8_t> value, std::string* error = nullptr);
    // False if the value did not exist.
    bool DeleteValue(RegRoot root, std::string_view key, std::string_view name,
                     std::string* error = nullptr);

    // Writes pending changes now.
    bool Flush(std::string* error = nullptr);
    // Why the last write to the disk failed (the disk full, say); empty once one succeeded.
    // What it could not write stays in the store, and the next write stores it.
    std::string SaveError() const;

    // Holds disk writes back until the last open Batch ends, then writes once.
    class OMBRIX_PLATFORM_API Batch {
    public:
        explicit Batch(RegistryStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        RegistryStore& store_;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
