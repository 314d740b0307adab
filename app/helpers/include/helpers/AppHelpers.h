// Free helpers shared across the program: number rules, web pages, message
// boxes, date/time texts and small file utilities. None of them keeps state
// except the application caption and the installed message-box implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix {

// ---- numbers -------------------------------------------------------------
std::string NormalizePhoneNumber(std::string_view text, std::string_view countryCode);
std::string NormalizeCalledNumber(std::string_view text);
bool IsAllDigits(std::string_view text);

// ---- date and time -------------------------------------------------------
// A local civil date-time, as the program stores and shows it.
struct DateTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    auto operator<=>(const DateTime&) const = default;
};

class DateConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool IsValidDateTime(const DateTime& t);
DateTime NowLocal();
// Whole days since 1899-12-30 (the day count of the stored date-times).
std::int64_t DayNumber(const DateTime& t);
// Date-times as days since 1899-12-30 with the time as the fraction (the form
// the call records keep), to and from the civil form (to the millisecond).
double ToDays(const DateTime& t);
DateTime FromDays(double days);
std::string FormatDateTimeText(const DateTime& t);  // "yyyy-mm-dd hh:nn:ss"
DateTime ParseDateTimeText(std::string_view text);  // throws DateConvertError
std::string FormatDuration(std::int64_t seconds);   // "h:mm:ss"
// Field-by-field difference: 0 seconds, 1 minutes, 2 hours, 3 days, 4 months, else years.
std::int64_t TimeDiff(std::uint8_t unit, const DateTime& from, const DateTime& to);

// ---- versions ------------------------------------------------------------
void GetFileVersion(const std::string& file, std::uint32_t& ms, std::uint32_t& ls);
std::string VersionText(std::uint32_t ms, std::uint32_t ls);
std::string GetFileVersionText(const std::string& file);
// Empty for a file without a version, else a.b.c.d.
std::string GetFileVersionString(const std::string& file);
// The running program's version text (computed once).
const std::string& ProgramVersionText();

// One line of the about box's component list.
struct ComponentVersion {
    std::string name;     // "Ombrix", "GIPSShell", "Morvandel", "Pelkomora", "Parlovine", "jxmd5"
    std::string file;     // the library's file in the program folder (empty for the program)
    std::string version;  // a.b.c.d; empty when the file is missing
};
// The program and its libraries. They are built together, so a library that is present
// in the program folder carries the program's version.
std::vector<ComponentVersion> ComponentVersions(const std::string& programFolder);

// ---- files and folders ---------------------------------------------------
bool FolderExists(const std::string& path);
std::string GetHomeFolder();  // with no trailing delimiter; "/" when unknown

// ---- web pages -----------------------------------------------------------
// The address OpenURL opens (escaped, the codes appended when asked); empty
// unless it is an http, https or mailto address.
std::string BuildWebUrl(std::string_view url, bool addLangPartner, std::string_view langCode,
                        std::string_view partnerCode);
// Adds "&lang=" (text 101) and "&partner=" (text 102) when asked, then opens
// the address in the user's browser. False when refused or not started;
// onNoBrowser runs later, on another thread, when no browser took it.
bool OpenURL(std::string_view url, bool addLangPartner, std::function<void()> onNoBrowser = {});

// ---- message boxes: the flags and answers the dialogs use ------------------

enum : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbYesNo = 0x4,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconWarning = 0x30,
    kMbIconInformation = 0x40,
    kMbDefButton2 = 0x100,
};
enum : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

const std::string& AppCaption();
void SetAppCaption(std::string caption);

}  // namespace ombrix
