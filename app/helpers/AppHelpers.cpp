/*
 * Provides the app's utility functions: normalising phone numbers for dialling, converting between
 * calendar date-times and a day count from 1899-12-30 whose fraction is the time of day, writing
 * and reading "YYYY-MM-DD HH:MM:SS" text, and measuring time differences in a chosen unit. The
 * version lookups give the running program's compile-time version to the program itself and to the
 * libraries found next to it. The only state is the cached program version and the application
 * caption.
 */
#include "helpers/AppHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ombrix {

// ---- numbers -------------------------------------------------------------

std::string NormalizePhoneNumber(std::string_view text, std::string_view countryCode) {
    // Keeps only digits and '+', so "+44 (20) 7946-0000" becomes "+442079460000".
    std::string n;
    for (char c : text) {
        if (c == '+' || (c >= '0' && c <= '9')) n.push_back(c);
    }
    // A leading "00" or '+' is dropped. A single leading 0 is replaced by countryCode, so
    // "0101234" with "86" gives "86101234".
    if (n.starts_with("00")) {
        n.erase(0, 2);
    } else if (n.starts_with('+')) {
        n.erase(0, 1);
    } else if (n.starts_with('0')) {
        n = std::string(countryCode) + n.substr(1);
    }
    // Mobile numbers of the home country are dialled with its code.
    if (n.size() == 11 && n[0] == '1' && n[1] == '3' && n[2] >= '0' && n[2] <= '9') {
        return "86" + n;
    }
    return n;
}

std::string NormalizeCalledNumber(std::string_view text) {
    std::string n = NormalizePhoneNumber(text, "86");
    // Numbers of eight characters or fewer are left alone. Longer ones get "1511" in front unless
    // they start with "850" (kept), "852" (gets "00") or "1511" already. For example, "0123456789"
    // normalises to "86123456789" and comes back as "151186123456789".
    if (n.size() > 8) {
        if (n.starts_with("850")) {
            // stays as it is
        } else if (n.starts_with("852")) {
            n = "00" + n;
        } else if (!n.starts_with("1511")) {
            n = "1511" + n;
        }
    }
    return n;
}

bool IsAllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// ---- date and time -------------------------------------------------------

namespace {

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day ends the year, and each era spans 400 years,
    // or 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 ×
    // 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Decimal value of the characters [from, from+len) (1-based), 0 when not a number.
int FieldOrZero(std::string_view text, std::size_t from, std::size_t len) {
    // from is 1-based. A from of 0 wraps to the largest size_t and also gives 0, and substr
    // shortens a field that runs past the end.
    if (from - 1 >= text.size()) return 0;
    std::string_view part = text.substr(from - 1, len);
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole field must be a number: " 5" and "5:" both give 0.
    if (ec != std::errc() || p != part.data() + part.size()) return 0;
    return v;
}

}  // namespace

bool IsValidDateTime(const DateTime& t) {
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
    // The month is range-checked first, so DaysInMonth never indexes outside its table.
    if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
    return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
           t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
}

DateTime NowLocal() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    return DateTime{tm.tm_year + 1900,
                    tm.tm_mon + 1,
                    tm.tm_mday,
                    tm.tm_hour,
                    tm.tm_min,
                    tm.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000000)};
}

std::int64_t DayNumber(const DateTime& t) {
    // Day 0 is 1899-12-30, so 1899-12-31 is day 1 and 1900-01-01 is day 2.
    static const std::int64_t kBase = DaysFromCivil(1899, 12, 30);
    return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
           kBase;
}

double ToDays(const DateTime& t) {
    // Milliseconds since midnight. For example, 1899-12-29 06:00 has day -1 and gives -1.25, not
    // -0.75.
    const double ms = ((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond;
    const double day = static_cast<double>(DayNumber(t));
    // Before the base day the fraction still counts forward from midnight.
    return day >= 0 ? day + ms / 86400000.0 : day - ms / 86400000.0;
}

DateTime FromDays(double days) {
    // Truncates toward zero so the fraction is the time of day on either side, matching ToDays:
    // -1.25 gives day -1 at 6:00. Values between -1 and 0 truncate to day 0, so -0.5 reads as
    // 1899-12-30 12:00, the same as 0.5.
    const double whole = days >= 0 ? std::floor(days) : std::ceil(days);
    auto ms = static_cast<std::int64_t>(std::llround(std::fabs(days - whole) * 86400000.0));
    auto day = static_cast<std::int64_t>(whole);
    // Rounding can reach a full day: 0.9999999999 rounds to 86400000 ms, which becomes 00:00 of
    // the next day.
    if (ms >= 86400000) {
        ms -= 86400000;
        day += days >= 0 ? 1 : -1;
    }
    // Civil date from the day count (days since 1970-01-01 first).
    std::int64_t z = day + DaysFromCivil(1899, 12, 30) + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const auto y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    return DateTime{y,
                    static_cast<int>(m),
                    static_cast<int>(d),
                    static_cast<int>(ms / 3600000),
                    static_cast<int>(ms / 60000 % 60),
                    static_cast<int>(ms / 1000 % 60),
                    static_cast<int>(ms % 1000)};
}

std::string FormatDateTimeText(const DateTime& t) {
    char buf[64];
    // Milliseconds are not written; ParseDateTimeText reads the same positions back.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

DateTime ParseDateTimeText(std::string_view text) {
    // A date alone, such as "2020-02-29", gives midnight, because the missing time fields read as
    // 0.
    DateTime t{FieldOrZero(text, 1, 4),
               FieldOrZero(text, 6, 2),
               FieldOrZero(text, 9, 2),
               FieldOrZero(text, 12, 2),
               FieldOrZero(text, 15, 2),
               FieldOrZero(text, 18, 2),
               0};
    // Date fields that are not numbers read as 0 and fail here; time fields that are not numbers
    // read as 0 and pass. So "2020-02-30" throws, while "2020-02-29 xx:00:00" is midnight.
    if (!IsValidDateTime(t)) {
        throw DateConvertError("'" + std::string(text) + "' is not a valid date and time");
    }
    return t;
}

std::string FormatDuration(std::int64_t seconds) {
    if (seconds <= 0) return "0:00:00";
    char buf[48];
    // Hours do not wrap at 24: 90061 seconds is "25:01:01". Negative durations give zero, like a
    // duration of 0.
    std::snprintf(buf, sizeof buf, "%lld:%2.2d:%2.2d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return buf;
}

std::int64_t TimeDiff(std::uint8_t unit, const DateTime& from, const DateTime& to) {
    // Each unit combines only its own field and the coarser ones, ignoring finer fields: with unit
    // 1, 10:59:50 to 11:00:10 gives 60 − 59 = 1 minute, although only 20 seconds passed.
    const std::int64_t dd = DayNumber(to) - DayNumber(from);
    const std::int64_t dh = to.hour - from.hour;
    const std::int64_t dm = to.minute - from.minute;
    const std::int64_t ds = to.second - from.second;
    // The top bit of unit is ignored, and units 5 and above all count years.
    switch (unit & 0x7F) {
        case 0:
            return dh * 3600 + dd * 86400 + dm * 60 + ds;
        case 1:
            return dh * 60 + dd * 1440 + dm;
        case 2:
            return dd * 24 + dh;
        case 3:
            return dd;
        case 4:
            // Months ignore the day: January 31 to February 1 gives 1.
            return (to.year - from.year) * 12 + (to.month - from.month);
        default:
            return to.year - from.year;
    }
}

// ---- versions ------------------------------------------------------------

void GetFileVersion(const std::string& file, std::uint32_t& ms, std::uint32_t& ls) {
    ms = 0;
    ls = 0;
    // Only the program itself carries a version; other files have none.
    char self[4096];
    // readlink does not terminate its result, hence the byte kept for the NUL. Both paths are
    // compared resolved, so a symbolic link to the program still matches.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    char real[4096];
    if (realpath(file.c_str(), real) == nullptr) return;
    if (std::string_view(real) != std::string_view(self)) return;
#ifdef OMBRIX_PROGRAM_VERSION_MS
    // Both stay 0 for any other file, or when these macros are not defined.
    ms = OMBRIX_PROGRAM_VERSION_MS;
    ls = OMBRIX_PROGRAM_VERSION_LS;
#endif
}

std::string VersionText(std::uint32_t ms, std::uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

std::string GetFileVersionText(const std::string& file) {
    std::uint32_t ms = 0, ls = 0;
    GetFileVersion(file, ms, ls);
    return VersionText(ms, ls);
}

std::string GetFileVersionString(const std::string& file) {
    std::uint32_t ms = 0, ls = 0;
    GetFileVersion(file, ms, ls);
    return ms == 0 && ls == 0 ? std::string() : VersionText(ms, ls);
}

const std::string& ProgramVersionText() {
    // Read on the first call and kept for the rest of the run.
    static const std::string version = GetFileVersionString("/proc/self/exe");
    return version;
}

std::vector<ComponentVersion> ComponentVersions(const std::string& programFolder) {
    static const std::pair<const char*, const char*> kLibraries[] = {
        {"GIPSShell", "libgipsshell.so"},
        {"Morvandel", "libmorvandel.so"},
        {"Pelkomora", "libpelkomora.so"},
        {"Parlovine", "libparlovine.so"},
        {"jxmd5", "libjxmd5.so"}};
    std::vector<ComponentVersion> out;
    out.push_back({"Ombrix", "", ProgramVersionText()});
    std::string folder = programFolder;
    // No separator is added to an empty folder, so the names are then relative to the working
    // directory.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    for (const auto& [name, file] : kLibraries) {
        struct stat st {};
        // A library counts as present only as a regular file; a present library shows the
        // program's own version, an absent one an empty version.
        bool present = stat((folder + file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        out.push_back({name, folder + file, present ? ProgramVersionText() : std::string()});
    }
    return out;
}

// ---- files and folders ---------------------------------------------------

bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetHomeFolder() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the root folder.
    if (home != nullptr && *home != '\0') return home;
    return "/";
}

// ---- message boxes -------------------------------------------------------

namespace {

std::string g_caption = "Ombrix";

}  // namespace

const std::string& AppCaption() {
    return g_caption;
}
void SetAppCaption(std::string caption) {
    g_caption = std::move(caption);
}

}  // namespace ombrix
