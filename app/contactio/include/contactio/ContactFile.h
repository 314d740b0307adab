// Contact files: the published XML persistence format of ADO recordsets
// (schema of the row's columns, then one z:row element per record, a null
// value being an absent attribute). Texts are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ombrix {

struct RowsetColumn {
    enum class Type { Int, Bool, Text };
    std::string name;
    Type type = Type::Text;
    int maxLength = 0;  // texts; 0 for long text
};

struct Rowset {
    std::vector<RowsetColumn> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: null

    int columnIndex(const std::string& name) const;  // case ignored, -1 when absent
};

// The columns of a contact file: every column of the Contacts table, then GroupName.
const std::vector<RowsetColumn>& ContactFileColumns();

// The whole document as text (what WriteRowsetFile writes).
std::string RowsetToXml(const Rowset& rowset);
// Larger contact files are refused unread.
constexpr std::size_t kMaxRowsetFileBytes = 64u * 1024 * 1024;

// Replaces path atomically; false with error text when it cannot be written.
bool WriteRowsetFile(const std::string& path, const Rowset& rowset, std::string* error = nullptr);
// Reads a rowset file; false with error text when it is not one.
bool ReadRowsetFile(const std::string& path, Rowset& rowset, std::string* error = nullptr);
bool ParseRowset(const std::string& xml, Rowset& rowset, std::string* error = nullptr);

}  // namespace ombrix
