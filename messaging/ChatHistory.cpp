/*
 * Keeps one friend's chat history as an XML document mirrored in a file named after the peer id.
 * The constructor creates a file with an empty Log root when none exists. Open loads and checks
 * it, numbers the new session and sets usable_, which AddMessage, Save and the destructor's save
 * all require. AddMessage appends one Message node and saves at once; Save writes the whole
 * document as UTF-16LE through a temporary file and rename.
 */
#include "ChatHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <pugixml.hpp>
#include <system_error>

#include "TextUtil.h"

namespace parlovine {
namespace {

namespace fs = std::filesystem;

// Declarations, processing instructions and comments are kept on load so the encoding declaration
// and stylesheet instruction survive being saved again.
constexpr unsigned kParse =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;

// Classic defaults of the system colour indexes a font colour may name.
uint32_t SystemColour(uint32_t index) {
    switch (index) {
        case 5:   // window
        case 14:  // highlighted text
            return 0xFFFFFF;
        case 13:  // highlight
            return 0xD77800;
        case 15:  // button face
            return 0xF0F0F0;
        case 17:  // grey text
            return 0x6D6D6D;
        default:  // window text, button text and the rest
            return 0x000000;
    }
}

// Loops over short writes; returns false on an error or a zero-byte write, leaving errno for the
// caller.
bool WriteAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes bytes to path through a temporary file in the same folder.
bool AtomicWrite(const fs::path& path, const std::string& bytes, std::string* error) {
    // For 42.xml the data goes to 42.xml.tmp first; rename then swaps it in, so the target holds
    // either the old or the new content.
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::generic_category().message(errno);
        return false;
    }
    // fsync before rename so the data is on disk before the name points at it.
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    if (!ok) *error = std::generic_category().message(errno);
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = std::generic_category().message(errno);
        ok = false;
    }
    // Any failure removes the temporary file, leaving the target untouched.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

std::string Two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

TChathistory::TChathistory(fs::path folder, int32_t peer, int32_t own, LogFn log, ClockFn clock)
    : folder_(std::move(folder)),
      peer_(peer),
      own_(own),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : ClockFn(&std::chrono::system_clock::now)),
      doc_(std::make_unique<pugi::xml_document>()) {
    // The file is the peer id plus .xml inside folder, e.g. folder/42.xml.
    fileName_ = folder_ / (std::to_string(peer_) + ".xml");
    std::error_code ec;
    // If the existence check itself fails, ec is set and no file is created.
    if (!fs::exists(fileName_, ec) && !ec) {
        Log(2, "Messagelog file " + fileName_.string() + " not exist, create it.");
        // A failed creation is only logged; Open will then fail to load the file.
        CreateFile();
    }
}

TChathistory::~TChathistory() {
    // Only after a successful Open, so a file that failed to load is never overwritten.
    if (usable_) Save(fileName_);
}

void TChathistory::Log(int32_t level, const std::string& text) const {
    if (log_) log_(level, text);
}

bool TChathistory::CreateFile() {
    std::error_code ec;
    // An error here is ignored; AtomicWrite then fails and the error is logged.
    fs::create_directories(folder_, ec);
    const std::u16string text =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
        u"<?xml-stylesheet type='text/xsl' href='MessageLog.xsl'?>\r\n"
        u"<Log FirstSessionID=\"1\" LastSessionID=\"0\">\r\n"
        u"</Log>\r\n";
    std::string bytes;
    // Each UTF-16 unit goes low byte first, so the leading U+FEFF becomes the bytes FF FE; every
    // character here fits in one unit.
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::string error;
    if (!AtomicWrite(fileName_, bytes, &error)) {
        Log(0, "Create Messagelog file " + fileName_.string() + " failed! Error=" + error);
        return false;
    }
    return true;
}

bool TChathistory::Open() {
    // Reset first, so a failed reload also turns Save off.
    usable_ = false;
    pugi::xml_parse_result r = doc_->load_file(fileName_.c_str(), kParse, pugi::encoding_auto);
    if (!r) {
        Log(0, "Open Messagelog file " + fileName_.string() + " failed! Error=" + r.description());
        return false;
    }
    pugi::xml_node root = doc_->document_element();
    if (std::string(root.name()) != "Log") {
        Log(0, "Invalid Messagelog file " + fileName_.string() + ", \"Log\" Node not exist.");
        return false;
    }
    // What is written is UTF-16 and says so, whatever older files declared.
    for (pugi::xml_node n = doc_->first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_declaration) n.attribute("encoding").set_value("UTF-16");
    long last = 0;
    const char* text = root.attribute("LastSessionID").value();
    char* end = nullptr;
    last = std::strtol(text, &end, 10);
    // A missing, non-numeric, trailing-garbage, negative or too large value counts as 0; the bound
    // keeps last + 1 within int32. E.g. "7" gives session 8, "abc" session 1.
    if (end == text || *end != 0 || last < 0 || last >= INT32_MAX) last = 0;
    // The new id is stored back as LastSessionID, creating the attribute if absent, so the next
    // Open continues from it.
    sessionId_ = static_cast<int32_t>(last + 1);
    (root.attribute("LastSessionID") ? root.attribute("LastSessionID")
                                     : root.append_attribute("LastSessionID"))
        .set_value(sessionId_);
    (root.attribute("LogonName") ? root.attribute("LogonName") : root.append_attribute("LogonName"))
        .set_value(own_);
    usable_ = true;
    return true;
}

std::string TChathistory::ColourText(int32_t colour) {
    auto c = static_cast<uint32_t>(colour);
    // High byte 0x80 marks a system colour index in the low byte: 0x8000000D looks up index 13.
    if ((c & 0xFF000000u) == 0x80000000u) c = SystemColour(c & 0xFFu);
    char buf[8];
    // Bytes are reversed into RGB order: 0x00336699 gives "996633".
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return buf;
}

std::string TChathistory::XmlSafe(const std::u16string& text) {
    std::u16string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A high surrogate followed by a low one is kept as a pair; a surrogate without its
        // partner becomes U+FFFD below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(text[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            clean.push_back(0xFFFD);
        } else if ((c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) || c == 0xFFFE || c == 0xFFFF) {
            continue;
        } else {
            clean.push_back(c);
        }
    }
    return ToUtf8(clean);
}

bool TChathistory::AddMessage(uint8_t /*style*/, int32_t /*size*/, int32_t colour,
                              const std::u16string& fontName, const std::u16string& text,
                              const std::u16string& toName, const std::u16string& fromName) {
    if (!usable_) return false;
    const auto now = clock_();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // Date and time fields use the local time zone of the clock's value.
    localtime_r(&t, &tm);
    // Milliseconds within the second, e.g. 1234567 ms since the epoch gives 567, printed as "567".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    char msText[8];
    std::snprintf(msText, sizeof msText, "%03d", static_cast<int>(ms));
    const std::string date =
        std::to_string(tm.tm_year + 1900) + "-" + Two(tm.tm_mon + 1) + "-" + Two(tm.tm_mday);
    const std::string time = Two(tm.tm_hour) + ":" + Two(tm.tm_min) + ":" + Two(tm.tm_sec);

    Log(3, "Create \"Message\" node ...");
    pugi::xml_node root = doc_->document_element();
    // Each message records the session id, date and time, sender and recipient names, and the text
    // with its font and colour as a style string.
    pugi::xml_node msg = root.append_child("Message");
    msg.append_attribute("SessionID").set_value(sessionId_);
    msg.append_attribute("Date").set_value(date.c_str());
    msg.append_attribute("Time").set_value(time.c_str());
    msg.append_attribute("DateTime").set_value((date + "T" + time + "." + msText + "Z").c_str());
    Log(3, "    Create \"From\" node ...");
    msg.append_child("From")
        .append_child("User")
        .append_attribute("FriendlyName")
        .set_value(XmlSafe(fromName).c_str());
    Log(3, "    Create \"To\" node ...");
    msg.append_child("To")
        .append_child("User")
        .append_attribute("FriendlyName")
        .set_value(XmlSafe(toName).c_str());
    Log(3, "    Create \"Text\" node ...");
    pugi::xml_node body = msg.append_child("Text");
    const std::string style =
        "font-family:" + XmlSafe(fontName) + "; color:#" + ColourText(colour) + ";";
    body.append_attribute("Style").set_value(style.c_str());
    body.append_child(pugi::node_pcdata).set_value(XmlSafe(text).c_str());
    Log(3, "Create \"Message\" node succ, and put to \"LogNode\".");
    // In the file as soon as it is shown: a crash loses nothing.
    return Save(fileName_);
}

bool TChathistory::Save(const fs::path& fileName) {
    if (!usable_) return false;
    Log(3, "Save Messagelog to file " + fileName.string() + " ...");
    StringWriter w;
    // Written as UTF-16LE with a byte order mark, matching CreateFile and the declaration Open
    // sets.
    doc_->save(w, "  ", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf16_le);
    std::string error;
    if (!AtomicWrite(fileName, w.out, &error)) {
        Log(0, "Save Messagelog to file " + fileName.string() + " failed! Error=" + error);
        return false;
    }
    Log(3, "Save Messagelog to file " + fileName.string() + " succ.");
    return true;
}

}  // namespace parlovine
