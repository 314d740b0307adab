// Values exchanged with the data server: the elements of command and answer
// arrays, and data packets (tables of named columns and rows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dsproto {

struct Table;
class Value;
using Array = std::vector<Value>;

class Value {
public:
    using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Array,
                                 std::shared_ptr<Table>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<int64_t>(i)) {}
    Value(int64_t i) : v_(i) {}
    Value(uint32_t i) : v_(static_cast<int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Table t);

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInt() const { return std::holds_alternative<int64_t>(v_); }
    bool isDouble() const { return std::holds_alternative<double>(v_); }
    bool isText() const { return std::holds_alternative<std::string>(v_); }
    bool isArray() const { return std::holds_alternative<Array>(v_); }
    bool isTable() const { return std::holds_alternative<std::shared_ptr<Table>>(v_); }

    // Lenient readers, as a variant conversion would do: numbers from numbers,
    // booleans and numeric text; text from anything scalar. Throw on arrays/tables.
    int64_t asInt() const;
    double asDouble() const;
    bool asBool() const;
    std::string asText() const;  // null reads as empty text

    const Array& array() const;  // throws when not an array
    Array& array();
    const Table& table() const;  // throws when not a table

    const Storage& storage() const { return v_; }
    bool operator==(const Value& other) const;

private:
    Storage v_;
};

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;

    // Index of a column (case ignored), -1 when absent.
    int column(std::string_view name) const;
    // The cell of a row by column name; null when the column is absent.
    const Value& cell(size_t row, std::string_view name) const;
    bool operator==(const Table& other) const = default;
};

}  // namespace dsproto
