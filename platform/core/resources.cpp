/*
 * Gives read-only access to resources packed in a zip archive. An Impl holds the libzip handle, a
 * damaged flag and a mutex, and every method takes the mutex before touching them. Open first
 * closes any earlier archive, then opens the new one with consistency checks. A failed open
 * records whether the file was there but not a whole archive, which Damaged reports. While no
 * archive is open, Has answers false, Read fails and Names is empty; Read copies one entry whole
 * into memory and refuses entries above a fixed size.
 */
#include "platform/resources.h"

#include <zip.h>

#include <mutex>

#include "platform/paths.h"

namespace platform {

namespace {
// Cap on one resource: 64 shifted left by 20 bits, so 64 MiB; Read checks it before allocating
// anything.
constexpr zip_uint64_t kMaxResourceSize = 64u << 20;
}  // namespace

struct __attribute__((visibility("hidden"))) ResourceModule::Impl {
    mutable std::mutex mutex;  // a zip_t is not safe for concurrent use
    zip_t* archive = nullptr;
    bool damaged = false;
};

ResourceModule::ResourceModule() : impl_(std::make_unique<Impl>()) {}

ResourceModule::~ResourceModule() {
    Close();
}

bool ResourceModule::Open(const std::string& path, std::string* error) {
    // Closing first means a failed Open leaves the module closed rather than still serving the
    // previous archive.
    Close();
    int err = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on opening, so an inconsistent
    // file fails here and not on a later read.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    {
        std::lock_guard lock(impl_->mutex);
        // There, but not a whole archive (a file that cannot be read at all is not
        // told apart from a missing one).
        impl_->damaged = !z && err != ZIP_ER_NOENT && err != ZIP_ER_OPEN && err != ZIP_ER_READ;
    }
    if (!z) {
        // The libzip error code is turned into text through a temporary zip_error_t, which has to
        // be finalized afterwards.
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        if (error) *error = "cannot open resource module " + path + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->archive = z;
    return true;
}

bool ResourceModule::OpenFromProgramFolder(const std::string& fileName, std::string* error) {
    return Open(ProgramFolder() + fileName, error);
}

void ResourceModule::Close() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->archive) {
        // zip_discard drops the archive without writing anything back, which fits an archive
        // opened read-only.
        zip_discard(impl_->archive);
        impl_->archive = nullptr;
    }
}

bool ResourceModule::Damaged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->damaged;
}

bool ResourceModule::IsOpen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->archive != nullptr;
}

bool ResourceModule::Has(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->archive && zip_name_locate(impl_->archive, name.c_str(), 0) >= 0;
}

std::optional<std::vector<std::uint8_t>> ResourceModule::Read(const std::string& name,
                                                              std::string* error) const {
    std::lock_guard lock(impl_->mutex);
    auto fail = [&](const std::string& what) -> std::optional<std::vector<std::uint8_t>> {
        if (error) *error = what;
        return std::nullopt;
    };
    if (!impl_->archive) return fail("resource module not open");
    zip_stat_t st;
    zip_stat_init(&st);
    // The entry has to exist and report its size, since the buffer below is sized from it.
    if (zip_stat(impl_->archive, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        return fail("no resource \"" + name + "\"");
    }
    // The size comes from the archive's own header: a damaged module must not
    // make us reserve whatever it claims.
    if (st.size > kMaxResourceSize) {
        return fail("resource \"" + name + "\" is larger than a resource may be");
    }
    zip_file_t* f = zip_fopen_index(impl_->archive, st.index, 0);
    if (!f) return fail("cannot read resource \"" + name + "\": " + zip_strerror(impl_->archive));
    std::vector<std::uint8_t> data(st.size);
    // An empty entry skips zip_fread, so the data pointer of an empty vector is never passed to
    // it.
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    // The error text is copied before zip_fclose, because it belongs to the file handle that is
    // closed next.
    std::string why = got < 0 ? zip_file_strerror(f) : "";
    zip_fclose(f);
    // Fewer bytes than the header promised, say 100 of 120, fail with "short read" because there
    // is no libzip error text.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        return fail("cannot read resource \"" + name + "\": " + (why.empty() ? "short read" : why));
    }
    return data;
}

std::vector<std::string> ResourceModule::Names() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> names;
    if (!impl_->archive) return names;
    zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        // Entries whose name libzip cannot give are skipped, so the list can be shorter than the
        // entry count.
        if (const char* nm = zip_get_name(impl_->archive, static_cast<zip_uint64_t>(i), 0)) {
            names.emplace_back(nm);
        }
    }
    return names;
}

}  // namespace platform
