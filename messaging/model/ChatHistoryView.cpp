/*
 * Turns a friend's XML message history into an HTML page with an XSLT stylesheet given as text,
 * and writes the page into a new private temporary folder. The stylesheet is parsed first, then
 * the history, or an empty log when no file exists yet. The transform then runs with file and
 * network access forbidden. Every failure returns at once with Error saying why; only success sets
 * File.
 */
#include "parlovine_model/ChatHistoryView.h"

#include <libxml/parser.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace parlovine {
namespace {

namespace fs = std::filesystem;

// Deleters, so that each libxml and libxslt object is freed on every early return.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct SheetFree {
    void operator()(xsltStylesheet* s) const { xsltFreeStylesheet(s); }
};
struct PrefsFree {
    void operator()(xsltSecurityPrefs* p) const { xsltFreeSecurityPrefs(p); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct ContextFree {
    void operator()(xsltTransformContext* c) const { xsltFreeTransformContext(c); }
};

// Files of peers are data: no network, no entities from outside, no DTD.
constexpr int kXmlReadOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;

}  // namespace

THistoryPage RenderHistoryPage(const fs::path& history, const std::string& stylesheet,
                               const fs::path& tempRoot) {
    // Both libraries are set up once per process, even when several threads make pages at once.
    static std::once_flag init;
    std::call_once(init, [] {
        xmlInitParser();
        xsltInit();
    });
    THistoryPage page;
    std::unique_ptr<xmlDoc, DocFree> styleDoc(
        xmlReadMemory(stylesheet.data(), static_cast<int>(stylesheet.size()), "MessageLog.xsl",
                      nullptr, kXmlReadOptions));
    if (!styleDoc) {
        page.Error = "the stylesheet cannot be read";
        return page;
    }
    std::unique_ptr<xsltStylesheet, SheetFree> sheet(xsltParseStylesheetDoc(styleDoc.get()));
    if (!sheet) {
        page.Error = "the stylesheet is not valid";
        return page;
    }
    // The sheet takes the document only once xsltParseStylesheetDoc succeeds; before that, the
    // unique_ptr still frees it on failure.
    styleDoc.release();  // the stylesheet owns it now
    std::unique_ptr<xmlDoc, DocFree> doc;
    std::error_code ec;
    // A missing file reads as an empty log. If existence cannot be checked (ec set), the fopen
    // below says why.
    if (!fs::exists(history, ec) && !ec) {
        // No message with this friend yet: an empty page, nothing wrong.
        static const char kEmpty[] = "<Log FirstSessionID=\"1\" LastSessionID=\"0\"/>";
        doc.reset(xmlReadMemory(kEmpty, sizeof kEmpty - 1, "empty.xml", nullptr, kXmlReadOptions));
    } else if (std::FILE* f = std::fopen(history.c_str(), "rb"); !f) {
        page.Error = std::generic_category().message(errno);
        return page;
    } else {
        std::fclose(f);
        std::unique_ptr<xmlParserCtxt, CtxtFree> parser(xmlNewParserCtxt());
        if (parser)
            doc.reset(xmlCtxtReadFile(parser.get(), history.c_str(), nullptr, kXmlReadOptions));
        if (!doc) {
            // Why, in the parser's words, and where.
            const xmlError* e = parser ? xmlCtxtGetLastError(parser.get()) : nullptr;
            std::string why = e && e->message ? e->message : "it is not a history";
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            page.Error = e && e->line > 0 ? "line " + std::to_string(e->line) + ": " + why : why;
            return page;
        }
    }
    if (!doc) {
        page.Error = "no page could be made";
        return page;
    }
    // The transform may not touch files or the network on its own.
    std::unique_ptr<xsltSecurityPrefs, PrefsFree> prefs(xsltNewSecurityPrefs());
    // The stylesheet cannot read or write files, make folders or use the network while it runs.
    for (xsltSecurityOption o :
         {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
          XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        xsltSetSecurityPrefs(prefs.get(), o, xsltSecurityForbid);
    std::unique_ptr<xsltTransformContext, ContextFree> ctxt(
        xsltNewTransformContext(sheet.get(), doc.get()));
    // A nonzero return means the prefs are not on the context, so the transform never runs without
    // them.
    if (!ctxt || xsltSetCtxtSecurityPrefs(prefs.get(), ctxt.get()) != 0) {
        page.Error = "the transform cannot start";
        return page;
    }
    std::unique_ptr<xmlDoc, DocFree> result(
        xsltApplyStylesheetUser(sheet.get(), doc.get(), nullptr, nullptr, nullptr, ctxt.get()));
    if (!result) {
        page.Error = "the transform failed";
        return page;
    }
    // mkdtemp replaces the trailing XXXXXX in the buffer with unique characters and makes the
    // folder with mode 0700.
    std::string pattern = (tempRoot / "ombrix-history-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        page.Error = "no private folder could be made";
        return page;
    }
    // A history 1234.xml becomes 1234.html in that folder.
    const fs::path file = fs::path(buf.data()) / (history.stem().string() + ".html");
    // Written with the stylesheet's own output settings, then made readable and writable by its
    // owner only.
    if (xsltSaveResultToFilename(file.c_str(), result.get(), sheet.get(), 0) < 0) {
        page.Error = "the page cannot be written";
        return page;
    }
    ::chmod(file.c_str(), 0600);
    page.File = file;
    return page;
}

}  // namespace parlovine
