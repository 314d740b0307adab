/*
 * Conversions between call-record fields and text: media addresses to and from dotted IPv4 text,
 * and fixed-size number fields to and from strings.
 */
#include "lines/CallRecord.h"

#include <arpa/inet.h>

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace morvandel {

std::string TMediaAddress::IpText() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", Ip[0], Ip[1], Ip[2], Ip[3]);
    return buf;
}

std::string TMediaAddress::ToString() const {
    return IpText() + ":" + std::to_string(Port);
}

bool TMediaAddress::SetIpText(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(Ip.data(), &a.s_addr, 4);
    return true;
}

// The field is zeroed first, so shorter text keeps a terminating NUL. Text of kNumberSize or more
// fills the whole field with no NUL, which is why FieldText reads with strnlen.
void SetNumberField(char (&field)[kNumberSize], const std::string& text) {
    std::memset(field, 0, kNumberSize);
    std::memcpy(field, text.data(), std::min(text.size(), kNumberSize));
}

std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace morvandel
