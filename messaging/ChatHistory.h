// The chat history: one XML file per friend in the user's history folder,
// every shown message appended and saved at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pugi {
class xml_document;
}

namespace parlovine {

class TChathistory {
public:
    using LogFn = std::function<void(int32_t level, const std::string& text)>;
    using ClockFn = std::function<std::chrono::system_clock::time_point()>;

    // Creates the file when it does not exist yet.
    TChathistory(std::filesystem::path folder, int32_t peer, int32_t own, LogFn log = {},
                 ClockFn clock = {});
    ~TChathistory();
    TChathistory(const TChathistory&) = delete;
    TChathistory& operator=(const TChathistory&) = delete;

    // Loads the file and starts the next session. False (and the file is never
    // written) when it cannot be read or is not a history.
    bool Open();
    // Appends one message and saves the file. Style and size are not written.
    bool AddMessage(uint8_t style, int32_t size, int32_t colour, const std::u16string& fontName,
                    const std::u16string& text, const std::u16string& toName,
                    const std::u16string& fromName);
    // Writes the document (temporary file, then rename). False on failure.
    bool Save(const std::filesystem::path& fileName);

    const std::filesystem::path& FileName() const { return fileName_; }
    int32_t SessionId() const { return sessionId_; }
    bool Usable() const { return usable_; }

    // "RRGGBB" of a 0x00BBGGRR colour; system colours (high byte 0x80) resolved first.
    static std::string ColourText(int32_t colour);
    // Drops what XML 1.0 cannot hold (controls but tab and line ends, U+FFFE/FFFF) and
    // replaces unpaired surrogates; returns UTF-8.
    static std::string XmlSafe(const std::u16string& text);

private:
    bool CreateFile();
    void Log(int32_t level, const std::string& text) const;

    std::filesystem::path folder_, fileName_;
    int32_t peer_, own_;
    LogFn log_;
    ClockFn clock_;
    std::unique_ptr<pugi::xml_document> doc_;
    int32_t sessionId_ = 0;
    bool usable_ = false;
};

}  // namespace parlovine
