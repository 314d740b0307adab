#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/export.h"

namespace platform {

// The resource module: a zip archive ("Ombrix.epr") of named resources.
class OMBRIX_PLATFORM_API ResourceModule {
public:
    ResourceModule();
    ~ResourceModule();
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;

    bool Open(const std::string& path, std::string* error = nullptr);
    // ProgramFolder() + fileName.
    bool OpenFromProgramFolder(const std::string& fileName, std::string* error = nullptr);
    void Close();
    bool IsOpen() const;
    // The last Open found a file that is not a whole archive (rather than none).
    bool Damaged() const;

    bool Has(const std::string& name) const;
    // The bytes of a resource; empty when missing. Thread-safe.
    std::optional<std::vector<std::uint8_t>> Read(const std::string& name,
                                                  std::string* error = nullptr) const;
    std::vector<std::string> Names() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
