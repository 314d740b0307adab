/*
 * Reads and writes contacts as XML recordset files. Such a file has a root declaring four
 * namespaces, a schema listing the columns, and a data element whose row elements carry one
 * attribute per non-null value. RowsetToXml builds this with fixed prefixes. ParseRowset accepts
 * whatever prefixes the root binds, reads columns from the schema and rows from the data,
 * including rows inside rs:insert. Before building any tree it runs a cheap lexical depth check.
 * ContactFileColumns derives the column list from ContactFields and adds a GroupName column.
 */
#include "contactio/ContactFile.h"

#include <strings.h>

#include <filesystem>
#include <pugixml.hpp>
#include <sstream>
#include <string_view>
#include <variant>

#include "contacts/ContactFields.h"
#include "foundation/AsciiText.h"
#include "textfiles/TextFiles.h"

namespace ombrix {

namespace {

// These namespace values are matched exactly against the root's attributes by prefixOf; the prefix
// a file binds to them may differ from the one used when writing.
constexpr const char* kNsSchema = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00C04FB6C2B0";
constexpr const char* kNsDatatype = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr const char* kNsRowset = "urn:schemas-microsoft-com:rowset";
constexpr const char* kNsRow = "#RowsetSchema";

// rs:insert holds the rows added since the last save; it is never nested in
// what a recordset writes.
constexpr size_t kMaxInsertDepth = 8;

// No recordset nests anywhere near this deep; the document tree of a file that
// does is never built (a crafted one of 60 MB would take most of a gigabyte).
constexpr size_t kMaxElementDepth = 256;

// True when the elements of xml nest deeper than limit. A lexical pass: comments,
// CDATA, processing instructions, declarations and quoted attribute values are
// skipped; malformed text is left for the parser to refuse.
bool nestsDeeperThan(std::string_view xml, size_t limit) {
    // Counts start tags minus end tags; a start tag ending in "/>" does not count. With limit 1,
    // "<a><b/></a>" goes 1, 1, 0 and returns false.
    size_t depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        const size_t at = xml.find(end, i);
        i = at == std::string_view::npos ? xml.size() : at + end.size();
    };
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // A stray end tag never takes the depth below zero.
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            // Finds the '>' that ends the start tag, ignoring any '>' inside a quoted attribute
            // value.
            char quote = 0;
            size_t j = i + 1;
            for (; j < xml.size(); ++j) {
                const char c = xml[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // An unterminated tag ends the pass; the parser then refuses it.
            if (j >= xml.size()) return false;
            if (xml[j - 1] != '/' && ++depth > limit) return true;
            i = j + 1;
        }
    }
    return false;
}

// XML 1.0 has no place for most control characters, even escaped.
std::string xmlSafe(const std::string& s) {
    // Each byte below 0x20 other than tab, LF and CR becomes a space. Bytes of 0x80 and above, so
    // UTF-8 sequences, pass through unchanged.
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 && c != '\t' && c != '\n' && c != '\r' ? ' ' : c);
    }
    return out;
}

// Prefix (with ':') bound to a namespace on the root, "" for the default one.
std::optional<std::string> prefixOf(const pugi::xml_node& root, const char* ns) {
    // Only attributes on the root are looked at, so a namespace declared on an inner element is
    // not found. The first matching declaration wins, in attribute order.
    for (const auto& a : root.attributes()) {
        std::string name = a.name();
        if (std::string(a.value()) != ns) continue;
        if (name == "xmlns") return std::string();
        // "xmlns:rs" gives "rs:".
        if (name.rfind("xmlns:", 0) == 0) return name.substr(6) + ":";
    }
    return std::nullopt;
}

// The rows of data, also those inside rs:insert, in document order. A loop
// with its own stack: a crafted file may nest without end.
bool collectRows(const pugi::xml_node& data, const std::string& rowName, Rowset& rowset,
                 const std::string& insertName) {
    // The stack holds the rs:insert elements entered. When a child list runs out, scanning resumes
    // with the sibling after the insert on top. Elements that are neither insert nor row are
    // skipped without looking inside them.
    std::vector<pugi::xml_node> stack;
    pugi::xml_node next = data.first_child();
    while (next || !stack.empty()) {
        if (!next) {
            next = stack.back().next_sibling();
            stack.pop_back();
            continue;
        }
        pugi::xml_node row = next;
        next = row.next_sibling();
        if (row.type() != pugi::node_element) continue;
        if (row.name() == insertName) {
            // Inserts nested kMaxInsertDepth deep make the whole parse fail.
            if (stack.size() >= kMaxInsertDepth) return false;
            stack.push_back(row);
            next = row.first_child();
            continue;
        }
        if (row.name() != rowName) continue;
        // One slot per column; a missing attribute stays null. An attribute naming no column is
        // dropped, and two attributes matching one column case-insensitively leave the later
        // value.
        std::vector<std::optional<std::string>> values(rowset.columns.size());
        for (const auto& a : row.attributes()) {
            int col = rowset.columnIndex(a.name());
            if (col >= 0) values[static_cast<size_t>(col)] = std::string(a.value());
        }
        rowset.rows.push_back(std::move(values));
    }
    return true;
}

}  // namespace

// Linear search that ignores case and returns the first match, or -1 when no column matches.
int Rowset::columnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (jx::IEquals(columns[i].name, name)) return static_cast<int>(i);
    return -1;
}

// Built once. A bool member gives a Bool column and an int32_t member an Int column; any other
// member gives Text. GroupName is appended last, with length 64.
const std::vector<RowsetColumn>& ContactFileColumns() {
    static const std::vector<RowsetColumn> columns = [] {
        std::vector<RowsetColumn> out;
        for (const auto& f : ContactFields()) {
            RowsetColumn c;
            c.name = f.column;
            c.maxLength = f.maxLength;
            c.type = std::holds_alternative<bool TimContact::*>(f.member) ? RowsetColumn::Type::Bool
                     : std::holds_alternative<int32_t TimContact::*>(f.member)
                         ? RowsetColumn::Type::Int
                         : RowsetColumn::Type::Text;
            out.push_back(std::move(c));
        }
        out.push_back({"GroupName", RowsetColumn::Type::Text, 64});
        return out;
    }();
    return columns;
}

std::string RowsetToXml(const Rowset& rowset) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("xml");
    root.append_attribute("xmlns:s") = kNsSchema;
    root.append_attribute("xmlns:dt") = kNsDatatype;
    root.append_attribute("xmlns:rs") = kNsRowset;
    root.append_attribute("xmlns:z") = kNsRow;
    pugi::xml_node schema = root.append_child("s:Schema");
    schema.append_attribute("id") = "RowsetSchema";
    pugi::xml_node type = schema.append_child("s:ElementType");
    type.append_attribute("name") = "row";
    type.append_attribute("content") = "eltOnly";
    type.append_attribute("rs:updatable") = "true";
    int number = 1;
    for (const auto& c : rowset.columns) {
        pugi::xml_node at = type.append_child("s:AttributeType");
        at.append_attribute("name") = c.name.c_str();
        // Columns are numbered from 1 in their order.
        at.append_attribute("rs:number") = number++;
        at.append_attribute("rs:nullable") = "true";
        at.append_attribute("rs:maydefer") = "true";
        at.append_attribute("rs:writeunknown") = "true";
        pugi::xml_node dt = at.append_child("s:datatype");
        switch (c.type) {
            case RowsetColumn::Type::Int:
                dt.append_attribute("dt:type") = "int";
                dt.append_attribute("dt:maxLength") = 4;
                dt.append_attribute("rs:precision") = 10;
                dt.append_attribute("rs:fixedlength") = "true";
                break;
            case RowsetColumn::Type::Bool:
                dt.append_attribute("dt:type") = "boolean";
                dt.append_attribute("dt:maxLength") = 2;
                dt.append_attribute("rs:fixedlength") = "true";
                break;
            case RowsetColumn::Type::Text:
                dt.append_attribute("dt:type") = "string";
                // A text column without a positive maxLength is written as a long string with the
                // fixed large maximum.
                if (c.maxLength > 0) {
                    dt.append_attribute("dt:maxLength") = c.maxLength;
                } else {
                    dt.append_attribute("dt:maxLength") = 536870910;
                    dt.append_attribute("rs:long") = "true";
                }
                break;
        }
    }
    type.append_child("s:extends").append_attribute("type") = "rs:rowbase";
    pugi::xml_node data = root.append_child("rs:data");
    for (const auto& row : rowset.rows) {
        pugi::xml_node z = data.append_child("z:row");
        // A row shorter than the columns omits the trailing ones, and values beyond the columns
        // are ignored; a null value writes no attribute.
        for (size_t i = 0; i < rowset.columns.size() && i < row.size(); ++i) {
            if (!row[i]) continue;
            z.append_attribute(rowset.columns[i].name.c_str()) = xmlSafe(*row[i]).c_str();
        }
    }
    std::ostringstream out;
    // Tab indentation, no XML declaration, single-quoted attributes, UTF-8.
    doc.save(
        out, "\t",
        pugi::format_indent | pugi::format_no_declaration | pugi::format_attribute_single_quote,
        pugi::encoding_utf8);
    return out.str();
}

bool WriteRowsetFile(const std::string& path, const Rowset& rowset, std::string* error) {
    // Writes through WriteFileAtomic with mode 0600.
    return WriteFileAtomic(path, RowsetToXml(rowset), 0600, error);
}

// error is written only on failure. rowset is replaced only at the end, so a failed parse leaves
// it as it was.
bool ParseRowset(const std::string& xml, Rowset& rowset, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Runs before any tree is built, so deep nesting costs one linear scan, not memory.
    if (nestsDeeperThan(xml, kMaxElementDepth))
        return fail("not a recordset file: its elements nest too deeply");
    pugi::xml_document doc;
    // Keep line breaks of attribute values as written.
    auto parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_wconv_attribute,
                        pugi::encoding_auto);
    if (!parsed) return fail(std::string("not XML: ") + parsed.description());
    pugi::xml_node root = doc.document_element();
    auto s = prefixOf(root, kNsSchema);
    auto rs = prefixOf(root, kNsRowset);
    auto z = prefixOf(root, kNsRow);
    // The schema, rowset and row namespaces must all be declared on the root. The datatype one is
    // optional and falls back to "dt:".
    if (!s || !rs || !z) return fail("not a recordset file");
    const std::string dtp = prefixOf(root, kNsDatatype).value_or("dt:");
    pugi::xml_node schema = root.child((*s + "Schema").c_str());
    pugi::xml_node data = root.child((*rs + "data").c_str());
    if (!schema || !data) return fail("not a recordset file");
    pugi::xml_node type = schema.child((*s + "ElementType").c_str());
    if (!type) return fail("the recordset has no row schema");
    // pugixml keeps the name pointer while iterating: the names live here.
    const std::string attributeType = *s + "AttributeType", datatype = *s + "datatype",
                      realName = *rs + "name", dtType = dtp + "type";
    Rowset out;
    for (const auto& at : type.children(attributeType.c_str())) {
        RowsetColumn c;
        c.name = at.attribute("name").value();
        // A non-empty rs:name replaces name as the column's name.
        if (const char* real = at.attribute(realName.c_str()).value(); *real) c.name = real;
        std::string dt = at.child(datatype.c_str()).attribute(dtType.c_str()).value();
        // "boolean" gives Bool; int, i2, i4, ui1 and i8 give Int; anything else, including no
        // datatype, gives Text. maxLength is left at its default.
        c.type = dt == "boolean" ? RowsetColumn::Type::Bool
                 : (dt == "int" || dt == "i2" || dt == "i4" || dt == "ui1" || dt == "i8")
                     ? RowsetColumn::Type::Int
                     : RowsetColumn::Type::Text;
        if (c.name.empty()) return fail("a column without a name");
        out.columns.push_back(std::move(c));
    }
    // Rows carry the attribute names of the schema (the "name", not rs:name).
    Rowset lookup;
    // Both loops walk the same children in the same order, so slot i of each collected row lines
    // up with out.columns[i] even where rs:name renamed the column.
    for (const auto& at : type.children(attributeType.c_str()))
        lookup.columns.push_back({at.attribute("name").value(), RowsetColumn::Type::Text, 0});
    if (!collectRows(data, *z + "row", lookup, *rs + "insert"))
        return fail("not a recordset file: its rows nest too deeply");
    out.rows = std::move(lookup.rows);
    rowset = std::move(out);
    return true;
}

bool ReadRowsetFile(const std::string& path, Rowset& rowset, std::string* error) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // When the size cannot be read, ec is set and reading goes ahead; ReadFileBytes then reports
    // any failure.
    if (!ec && size > kMaxRowsetFileBytes) {
        if (error) *error = "the file is larger than 64 MB";
        return false;
    }
    std::string bytes;
    if (!ReadFileBytes(path, bytes, error)) return false;
    return ParseRowset(bytes, rowset, error);
}

}  // namespace ombrix
