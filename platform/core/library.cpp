/*
 * Owns one dlopen handle and is move-only. Open and OpenFromProgramFolder load a library, Symbol
 * looks names up in it, and Close or the destructor unloads it. Each open first releases any
 * handle already held, so a failed Open leaves the object empty.
 */
#include "platform/library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/paths.h"

namespace platform {

Library::~Library() {
    Close();
}

// The source is left without a handle, so its destructor does not close ours.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool Library::Open(const std::string& absolutePath, std::string* error) {
    Close();
    // Relative names are refused, so dlopen never searches its library path.
    if (absolutePath.empty() || absolutePath[0] != '/') {
        if (error) *error = "not an absolute library path: \"" + absolutePath + "\"";
        return false;
    }
    // RTLD_NOW resolves every symbol at load time, so missing dependencies fail here rather than
    // at first call. RTLD_LOCAL keeps this library's symbols from resolving later loads.
    handle_ = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        if (error) *error = "cannot load " + absolutePath + ": " + (why ? why : "unknown error");
        return false;
    }
    return true;
}

bool Library::OpenFromProgramFolder(const std::string& fileName, std::string* error) {
    // Only a bare file name is accepted; it is appended to ProgramFolder() as it is.
    if (fileName.empty() || fileName.find('/') != std::string::npos) {
        if (error) *error = "not a file name: \"" + fileName + "\"";
        return false;
    }
    return Open(ProgramFolder() + fileName, error);
}

void Library::Close() {
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* Library::Symbol(const char* name, std::string* error) const {
    if (!handle_) {
        if (error) *error = "library not loaded";
        return nullptr;
    }
    // Clears any earlier error so that the dlerror below reports only this lookup.
    dlerror();
    void* sym = dlsym(handle_, name);
    if (!sym) {
        const char* why = dlerror();
        if (error) *error = std::string("missing symbol ") + name + ": " + (why ? why : "null");
    }
    return sym;
}

}  // namespace platform
