#pragma once

#include <string>

#include "platform/export.h"

namespace platform {

// A loaded shared library (dlopen); unloaded when the object goes.
class OMBRIX_PLATFORM_API Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Only absolute paths are accepted, so the search path never decides what loads.
    bool Open(const std::string& absolutePath, std::string* error = nullptr);
    // ProgramFolder() + fileName.
    bool OpenFromProgramFolder(const std::string& fileName, std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

    void* Symbol(const char* name, std::string* error = nullptr) const;
    template <typename Fn>
    Fn Function(const char* name, std::string* error = nullptr) const {
        return reinterpret_cast<Fn>(Symbol(name, error));
    }

private:
    void* handle_ = nullptr;
};

}  // namespace platform
