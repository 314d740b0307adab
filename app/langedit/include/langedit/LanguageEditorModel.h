// What the language editor works on: the template's ids and texts, the
// language file's lines and the file that Apply writes. Texts stay UTF-16
// from the file to the file.
#pragma once

#include <string>
#include <vector>

namespace ombrix {

class TLanguageEditorModel {
public:
    struct Row {
        std::u16string id;
        std::u16string templateText;
        std::u16string current;
    };

    enum class LoadResult { Ok, TemplateMissing, FileMissing };

    explicit TLanguageEditorModel(std::string templatePath)
        : templatePath_(std::move(templatePath)) {}

    // Reads the template and then fileName. With the template missing nothing
    // changes; with fileName missing the rows stay as they were.
    LoadResult Load(const std::string& fileName, std::string* error = nullptr);

    const std::string& TemplatePath() const { return templatePath_; }
    const std::string& ApplyFile() const { return applyFile_; }
    const std::vector<Row>& Rows() const { return rows_; }
    void SetCurrent(std::size_t row, std::u16string text);

    // Searches column 2 (mode 0) or 3 (mode 1) for text, case ignored, from the
    // row after `selected` down to the last; from the first row when selected
    // is the last row or beyond (or -1). -1 when nothing matches.
    int Find(const std::u16string& text, int mode, int selected) const;

    // Puts the rows' current texts into the language lines: a text replaces
    // its id's line or is appended, an empty text removes the line.
    void Collect();
    // Collects and writes the lines to path, UTF-16LE with a byte-order mark,
    // replacing the file atomically (a failed write keeps the old file).
    bool SaveAs(const std::string& path, std::string* error = nullptr);
    // Collects and writes the file that was loaded; false without one.
    bool Apply(std::string* error = nullptr);

    const std::vector<std::u16string>& LanguageLines() const { return language_; }

private:
    std::string templatePath_;
    std::vector<std::u16string> template_;
    std::vector<std::u16string> language_;
    std::vector<Row> rows_;
    std::string applyFile_;
};

// Reads a language file's lines as UTF-16 (byte-order mark detected; UTF-8
// without one) and drops the lines that are blank after trimming.
bool ReadLanguageLines(const std::string& path, std::vector<std::u16string>& lines,
                       std::string* error = nullptr);
// The bytes of a language file: UTF-16LE, byte-order mark, CR LF after each line.
std::string EncodeLanguageLines(const std::vector<std::u16string>& lines);

}  // namespace ombrix
