/*
 * Implements Value's lenient readers, which convert between the stored alternative and the type
 * asked for, for example parsing numeric text or mapping null to 0 or to empty text. Tables are
 * held behind a shared_ptr, so copies of a Value share one Table, while equality compares the
 * table contents. Column lookups ignore case.
 */
#include "dsproto/Value.h"

#include <strings.h>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "foundation/AsciiText.h"

namespace dsproto {

Value::Value(Table t) : v_(std::make_shared<Table>(std::move(t))) {}

int64_t Value::asInt() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&v_)) {
        // 9.2e18 sits just below INT64_MAX (about 9.22e18), so llround cannot overflow; 2.5 rounds
        // to 3 and -2.5 to -3.
        if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18)
            throw std::runtime_error("number out of range");
        return static_cast<int64_t>(std::llround(*d));
    }
    if (std::holds_alternative<std::monostate>(v_)) return 0;
    if (auto* s = std::get_if<std::string>(&v_)) {
        int64_t out = 0;
        std::string_view t(*s);
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec != std::errc() || p != t.data() + t.size())
            throw std::runtime_error("not an integer: '" + *s + "'");
        return out;
    }
    throw std::runtime_error("value is not a number");
}

double Value::asDouble() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
    if (std::holds_alternative<std::monostate>(v_)) return 0.0;
    if (auto* s = std::get_if<std::string>(&v_)) {
        try {
            size_t used = 0;
            // stod skips leading whitespace, but any trailing character leaves used short of the
            // size, so "1.5x" throws; empty text makes stod throw, and that is caught.
            double d = std::stod(*s, &used);
            if (used == s->size()) return d;
        } catch (const std::exception&) {
        }
        throw std::runtime_error("not a number: '" + *s + "'");
    }
    throw std::runtime_error("value is not a number");
}

bool Value::asBool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    if (auto* s = std::get_if<std::string>(&v_)) {
        if (jx::IEquals(*s, "true")) return true;
        // Any other text, such as "1" or "0", goes on to asInt, so "yes" throws; a double 0.4
        // rounds to 0 and reads false.
        if (jx::IEquals(*s, "false") || s->empty()) return false;
    }
    return asInt() != 0;
}

std::string Value::asText() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    if (std::holds_alternative<std::monostate>(v_)) return {};
    if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v_)) return *b ? "True" : "False";
    if (auto* d = std::get_if<double>(&v_)) {
        char buf[64];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        // On a to_chars failure the result is empty text, since the end pointer is then buf
        // itself.
        return std::string(buf, ec == std::errc() ? p : buf);
    }
    throw std::runtime_error("value is not text");
}

const Array& Value::array() const {
    if (auto* a = std::get_if<Array>(&v_)) return *a;
    throw std::runtime_error("value is not an array");
}

Array& Value::array() {
    if (auto* a = std::get_if<Array>(&v_)) return *a;
    throw std::runtime_error("value is not an array");
}

const Table& Value::table() const {
    if (auto* t = std::get_if<std::shared_ptr<Table>>(&v_)) return **t;
    throw std::runtime_error("value is not a data packet");
}

bool Value::operator==(const Value& other) const {
    // Tables are compared by content here because variant equality would only compare the
    // shared_ptr addresses. When just one side is a table, the alternatives differ and variant
    // equality returns false.
    if (isTable() && other.isTable()) return table() == other.table();
    return v_ == other.v_;
}

int Table::column(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i) {
        // With columns that differ only by case, the first match wins.
        if (jx::IEquals(columns[i], name)) return static_cast<int>(i);
    }
    return -1;
}

const Value& Table::cell(size_t row, std::string_view name) const {
    // The static null stays valid after return, so absent columns, out-of-range rows and rows too
    // short all return a reference to it.
    static const Value null;
    int c = column(name);
    if (c < 0 || row >= rows.size() || static_cast<size_t>(c) >= rows[row].size()) return null;
    return rows[row][static_cast<size_t>(c)];
}

}  // namespace dsproto
