#include "xlsx/xml.h"

#if __has_include(<expat_config.h>)
#include <expat_config.h>  // tells whether the library was built with DTD support
#endif
#include <expat.h>

#include <cstring>

namespace xlsx {

namespace {

constexpr char kSeparator = '\x01';

XML_Parser P(void* p) { return static_cast<XML_Parser>(p); }

int refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

}  // namespace

namespace {

struct KnownNs {
    std::string_view uri;
    Ns ns;
};

constexpr KnownNs kKnown[] = {
    {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", Ns::Main},
    {"http://purl.oclc.org/ooxml/spreadsheetml/main", Ns::Main},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", Ns::Rel},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", Ns::Rel},
    {"http://schemas.openxmlformats.org/package/2006/relationships", Ns::PkgRel},
};

}  // namespace

Ns namespaceOf(std::string_view uri) {
    for (const auto& k : kKnown) {
        if (uri == k.uri) return k.ns;
    }
    return Ns::Other;
}

void splitName(const char* name, Ns& ns, std::string_view& local) {
    // Names of the known namespaces are matched in one pass over their
    // start; this runs for every tag, so it avoids scanning for the
    // separator first.
    if (name[0] == 'h') {
        for (const auto& k : kKnown) {
            if (std::strncmp(name, k.uri.data(), k.uri.size()) == 0 && name[k.uri.size()] == kSeparator) {
                ns = k.ns;
                local = name + k.uri.size() + 1;
                return;
            }
        }
    }
    const char* sep = std::strchr(name, kSeparator);
    if (sep == nullptr) {
        ns = Ns::None;
        local = name;
        return;
    }
    ns = namespaceOf(std::string_view(name, static_cast<std::size_t>(sep - name)));
    local = sep + 1;
}

const char* XmlAttrs::get(std::string_view local) const {
    for (const char** a = raw_; *a != nullptr; a += 2) {
        if (local == a[0]) return a[1];
    }
    return nullptr;
}

const char* XmlAttrs::get(Ns ns, std::string_view local) const {
    for (const char** a = raw_; *a != nullptr; a += 2) {
        Ns n;
        std::string_view l;
        splitName(a[0], n, l);
        if (n == ns && l == local) return a[1];
    }
    return nullptr;
}

XmlParser::XmlParser(XmlHandler* handler) : parser_(XML_ParserCreateNS(nullptr, kSeparator)), handler_(handler) {
    XML_Parser p = P(parser_);
    if (p == nullptr) return;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XmlParser::onStart, &XmlParser::onEnd);
    if (handler_ != nullptr) XML_SetCharacterDataHandler(p, &XmlParser::onText);
    // Workbook parts never need a DTD: any declaration refuses the document,
    // so no entity is ever defined, let alone loaded from outside.
    XML_SetStartDoctypeDeclHandler(p, &XmlParser::onDoctype);
    XML_SetEntityDeclHandler(p, &XmlParser::onEntity);
    XML_SetExternalEntityRefHandler(p, &refuseExternalEntity);
#ifdef XML_DTD
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4)
    // The library's own amplification guard stays on, at its default strength.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 100.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 8u * 1024 * 1024);
#endif
#endif
}

XmlParser::~XmlParser() {
    if (parser_ != nullptr) XML_ParserFree(P(parser_));
}

XmlParser::Outcome XmlParser::feed(const char* data, std::size_t size, bool last) {
    if (parser_ == nullptr || failed_) return Outcome::Failed;
    if (stopped_) return Outcome::Stopped;
    XML_Parser p = P(parser_);
    constexpr std::size_t kMaxPiece = 1u << 30;  // XML_Parse takes an int length
    do {
        std::size_t piece = size < kMaxPiece ? size : kMaxPiece;
        bool final = last && piece == size;
        XML_Status status = XML_Parse(p, data, static_cast<int>(piece), final ? XML_TRUE : XML_FALSE);
        if (failed_) return Outcome::Failed;
        if (stopped_) return Outcome::Stopped;
        if (status != XML_STATUS_OK) return Outcome::Failed;
        data += piece;
        size -= piece;
    } while (size > 0);
    return last ? Outcome::Finished : Outcome::More;
}

void XmlParser::stop() {
    if (stopped_ || failed_) return;
    stopped_ = true;
    XML_StopParser(P(parser_), XML_FALSE);
}

void XmlParser::fail() {
    if (failed_) return;
    bool wasStopped = stopped_;
    failed_ = true;
    if (!wasStopped) XML_StopParser(P(parser_), XML_FALSE);
}

void XmlParser::onStart(void* self, const char* name, const char** attrs) {
    auto* x = static_cast<XmlParser*>(self);
    if (++x->depth_ > kMaxDepth) {
        x->fail();
        return;
    }
    if (x->handler_ == nullptr) return;
    Ns ns;
    std::string_view local;
    splitName(name, ns, local);
    x->handler_->startElement(*x, ns, local, XmlAttrs(attrs));
}

void XmlParser::onEnd(void* self, const char* name) {
    auto* x = static_cast<XmlParser*>(self);
    --x->depth_;
    if (x->handler_ == nullptr) return;
    Ns ns;
    std::string_view local;
    splitName(name, ns, local);
    x->handler_->endElement(*x, ns, local);
}

void XmlParser::onText(void* self, const char* text, int len) {
    auto* x = static_cast<XmlParser*>(self);
    x->handler_->characters(*x, std::string_view(text, static_cast<std::size_t>(len)));
}

void XmlParser::onDoctype(void* self, const char*, const char*, const char*, int) {
    static_cast<XmlParser*>(self)->fail();
}

void XmlParser::onEntity(void* self, const char*, int, const char*, int, const char*, const char*, const char*,
                         const char*) {
    static_cast<XmlParser*>(self)->fail();
}

}  // namespace xlsx
