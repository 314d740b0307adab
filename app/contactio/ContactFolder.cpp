#include "contactio/ContactFolder.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "appdb/UserAccount.h"
#include "contacts/Contact.h"
#include "helpers/TextFiles.h"

namespace fs = std::filesystem;

namespace ombrix {

using appdb::toU16;
using appdb::toU8;

// ---- in memory ---------------------------------------------------------------

std::optional<ContactItem> TMemoryContactFolder::Item(int index) {
    if (index < 1 || index > Count()) return std::nullopt;
    return items_[static_cast<size_t>(index - 1)];
}

int TMemoryContactFolder::Add() {
    items_.push_back(ContactItem{});
    return Count();
}

bool TMemoryContactFolder::Save(int index, ContactItem& item, std::string* error) {
    if (index < 1 || index > Count() || !items_[static_cast<size_t>(index - 1)]) {
        if (error) *error = "no such contact item";
        return false;
    }
    if (item.EntryID.empty()) item.EntryID = "MEM" + std::to_string(nextId_++);
    items_[static_cast<size_t>(index - 1)] = item;
    ++saves;
    return true;
}

// ---- vCard text ----------------------------------------------------------------

namespace {

std::string escapeValue(const std::u16string& text) {
    std::string out;
    for (char c : toU8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Lines longer than 75 octets continue on the next line after a blank,
// never inside a UTF-8 sequence.
void putLine(std::string& out, const std::string& line) {
    size_t pos = 0, width = 75;
    while (line.size() - pos > width) {
        size_t cut = pos + width;
        while (cut > pos && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        out.append(line, pos, cut - pos);
        out += "\r\n ";
        pos = cut;
        width = 74;
    }
    out.append(line, pos, std::string::npos);
    out += "\r\n";
}

// Splits at unescaped separators and resolves the escapes.
std::vector<std::string> splitValue(const std::string& value, char sep) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            parts.back().push_back(n == 'n' || n == 'N' ? '\n' : n);
        } else if (c == sep) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

std::u16string unescaped(const std::string& value) {
    auto parts = splitValue(value, '\0');
    return toU16(parts[0]);
}

std::u16string part(const std::vector<std::string>& parts, size_t i) {
    return i < parts.size() ? toU16(parts[i]) : std::u16string();
}

bool hasType(const std::vector<std::string>& types, const char* t) {
    return std::any_of(types.begin(), types.end(),
                       [t](const std::string& x) { return strcasecmp(x.c_str(), t) == 0; });
}

}  // namespace

std::string ContactItemToVCard(const ContactItem& i) {
    std::string out;
    putLine(out, "BEGIN:VCARD");
    putLine(out, "VERSION:3.0");
    if (!i.EntryID.empty()) putLine(out, "UID:" + escapeValue(toU16(i.EntryID)));
    putLine(out, "FN:" + escapeValue(i.FileAs));
    putLine(out, "N:" + escapeValue(i.LastName) + ";" + escapeValue(i.FirstName) + ";;;");
    auto opt = [&out](const char* name, const std::u16string& v) {
        if (!v.empty()) putLine(out, std::string(name) + ":" + escapeValue(v));
    };
    if (!i.CompanyName.empty() || !i.Department.empty())
        putLine(out, "ORG:" + escapeValue(i.CompanyName) + ";" + escapeValue(i.Department));
    opt("TITLE", i.JobTitle);
    opt("URL", i.WebPage);
    opt("CATEGORIES", i.Categories);
    opt("TEL;TYPE=pref,voice", i.PrimaryTelephoneNumber);
    opt("TEL;TYPE=cell", i.MobileTelephoneNumber);
    opt("TEL;TYPE=work,voice", i.BusinessTelephoneNumber);
    opt("TEL;TYPE=home,voice", i.HomeTelephoneNumber);
    opt("TEL;TYPE=work,fax", i.BusinessFaxNumber);
    opt("EMAIL;TYPE=internet", i.Email1Address);
    if (!i.BusinessAddress.empty() || !i.BusinessAddressState.empty() ||
        !i.BusinessAddressPostalCode.empty() || !i.BusinessAddressCountry.empty())
        putLine(out, "ADR;TYPE=work:;;" + escapeValue(i.BusinessAddress) + ";;" +
                         escapeValue(i.BusinessAddressState) + ";" +
                         escapeValue(i.BusinessAddressPostalCode) + ";" +
                         escapeValue(i.BusinessAddressCountry));
    opt("NOTE", i.Body);
    putLine(out, "END:VCARD");
    return out;
}

std::optional<ContactItem> ContactItemFromVCard(const std::string& text) {
    // Unfold: a line break followed by a blank or a tab continues the line.
    std::vector<std::string> lines;
    for (const auto& raw : SplitLines(text)) {
        if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t') && !lines.empty())
            lines.back().append(raw, 1, std::string::npos);
        else
            lines.push_back(raw);
    }
    ContactItem item;
    bool begun = false, ended = false;
    for (const auto& line : lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string head = line.substr(0, colon), value = line.substr(colon + 1);
        // "item1.TEL;TYPE=cell" -> name TEL, types {cell}
        std::vector<std::string> params = splitValue(head, ';');
        std::string name = params[0];
        if (auto dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
        std::vector<std::string> types;
        for (size_t p = 1; p < params.size(); ++p) {
            std::string param = params[p];
            if (auto eq = param.find('='); eq != std::string::npos) {
                if (strncasecmp(param.c_str(), "TYPE", 4) != 0) continue;
                param = param.substr(eq + 1);
            }
            for (const auto& t : splitValue(param, ',')) types.push_back(t);
        }
        auto is = [&name](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
        if (is("BEGIN")) {
            begun = strcasecmp(value.c_str(), "VCARD") == 0;
        } else if (!begun) {
            continue;
        } else if (is("END")) {
            ended = true;
            break;
        } else if (is("UID")) {
            item.EntryID = toU8(unescaped(value));
        } else if (is("FN")) {
            item.FileAs = unescaped(value);
        } else if (is("N")) {
            auto p = splitValue(value, ';');
            item.LastName = part(p, 0);
            item.FirstName = part(p, 1);
        } else if (is("ORG")) {
            auto p = splitValue(value, ';');
            item.CompanyName = part(p, 0);
            item.Department = part(p, 1);
        } else if (is("TITLE")) {
            item.JobTitle = unescaped(value);
        } else if (is("URL")) {
            item.WebPage = unescaped(value);
        } else if (is("CATEGORIES")) {
            item.Categories = part(splitValue(value, ','), 0);
        } else if (is("TEL")) {
            std::u16string number = unescaped(value);
            std::u16string* slot = nullptr;
            if (hasType(types, "fax"))
                slot = &item.BusinessFaxNumber;
            else if (hasType(types, "cell"))
                slot = &item.MobileTelephoneNumber;
            else if (hasType(types, "home"))
                slot = &item.HomeTelephoneNumber;
            else if (hasType(types, "work"))
                slot = &item.BusinessTelephoneNumber;
            else
                slot = &item.PrimaryTelephoneNumber;
            if (hasType(types, "pref") && !hasType(types, "fax"))
                slot = &item.PrimaryTelephoneNumber;
            if (slot->empty()) *slot = number;
        } else if (is("EMAIL")) {
            if (item.Email1Address.empty()) item.Email1Address = unescaped(value);
        } else if (is("ADR")) {
            auto p = splitValue(value, ';');
            item.BusinessAddress = part(p, 2);
            item.BusinessAddressState = part(p, 4);
            item.BusinessAddressPostalCode = part(p, 5);
            item.BusinessAddressCountry = part(p, 6);
        } else if (is("NOTE")) {
            item.Body = unescaped(value);
        }
    }
    if (!begun || !ended) return std::nullopt;
    return item;
}

// ---- vCard folder ---------------------------------------------------------------

TVCardFolder::TVCardFolder(std::string dir) : dir_(std::move(dir)) {}

void TVCardFolder::scan() {
    if (scanned_) return;
    scanned_ = true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string name = e.path().filename().string();
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".vcf") == 0)
            files_.push_back(name);
    }
    std::sort(files_.begin(), files_.end());
}

int TVCardFolder::Count() {
    scan();
    return static_cast<int>(files_.size());
}

std::optional<ContactItem> TVCardFolder::Item(int index) {
    scan();
    if (index < 1 || index > Count()) return std::nullopt;
    const std::string& name = files_[static_cast<size_t>(index - 1)];
    if (name.empty()) return ContactItem{};
    std::string bytes;
    if (!ReadFileBytes(dir_ + "/" + name, bytes)) return std::nullopt;
    auto item = ContactItemFromVCard(bytes);
    if (item && item->EntryID.empty()) item->EntryID = name.substr(0, name.size() - 4);
    return item;
}

int TVCardFolder::Add() {
    scan();
    files_.emplace_back();
    return Count();
}

bool TVCardFolder::Save(int index, ContactItem& item, std::string* error) {
    scan();
    if (index < 1 || index > Count()) {
        if (error) *error = "no such contact item";
        return false;
    }
    std::string& name = files_[static_cast<size_t>(index - 1)];
    std::string newName = name;
    std::string entryId = item.EntryID;
    if (newName.empty()) {
        entryId = NewContactEntryID();
        newName = entryId + ".vcf";
    }
    ContactItem stored = item;
    stored.EntryID = entryId;
    if (!WriteFileAtomic(dir_ + "/" + newName, ContactItemToVCard(stored), 0600, error))
        return false;
    name = newName;
    item.EntryID = entryId;
    return true;
}

std::string DefaultVCardFolder() {
    if (const char* d = std::getenv("OMBRIX_VCARD_FOLDER"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/contacts";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.local/share/contacts";
}

ContactFolderOpener VCardFolderOpener(std::string dir) {
    return [dir](bool create, std::string* error) -> std::unique_ptr<IContactFolder> {
        std::error_code ec;
        if (create && !fs::exists(dir, ec)) {
            fs::create_directories(dir, ec);
            if (!ec) ::chmod(dir.c_str(), 0700);
        }
        if (!fs::is_directory(dir, ec)) {
            if (error) *error = "the contacts folder " + dir + " does not exist";
            return nullptr;
        }
        return std::make_unique<TVCardFolder>(dir);
    };
}

}  // namespace ombrix
