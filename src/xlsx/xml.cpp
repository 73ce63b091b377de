/*
 * Wraps expat so that a document can be fed in pieces and its tags reach a handler with their
 * namespaces already resolved to a small enum. Expat calls the static callbacks with the parser
 * object as user data: a start tag first records its xmlns declarations, then resolves its own
 * name, and the end tag takes those declarations back. The stopped and failed flags link both
 * sides: a callback sets one and halts expat, and feed reads them afterwards to choose its
 * outcome. Once either is set, further feeding parses nothing.
 */
#include "xlsx/xml.h"

#if __has_include(<expat_config.h>)
#include <expat_config.h>  // tells whether the library was built with DTD support
#endif
#include <expat.h>

#include <cstring>

namespace xlsx {

namespace {

XML_Parser P(void* p) { return static_cast<XML_Parser>(p); }

// Expat reads a zero return here, which XML_STATUS_ERROR is, as a failure to handle the entity and
// ends the parse with an error.
int refuseExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;
}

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

// "xmlns" or "xmlns:p": the declared prefix ("" for the default).
bool declaredPrefix(const char* name, std::string_view& prefix) {
    // The first-character test spares most attributes the call to strncmp. A name such as
    // "xmlnsfoo" passes this line and is turned away at the colon test below.
    if (name[0] != 'x' || std::strncmp(name, "xmlns", 5) != 0) return false;
    if (name[5] == '\0') {
        prefix = {};
        return true;
    }
    if (name[5] != ':') return false;
    prefix = name + 6;
    return true;
}

}  // namespace

Ns namespaceOf(std::string_view uri) {
    for (const auto& k : kKnown) {
        if (uri == k.uri) return k.ns;
    }
    return Ns::Other;
}

bool XmlParser::resolve(std::string_view prefix, Ns& ns) const {
    if (prefix.empty()) {
        ns = defaultBound_ ? defaultNs_ : Ns::None;
        return true;
    }
    if (auto b = bound_.find(prefix); b != bound_.end()) {
        ns = b->second;
        return true;
    }
    // The xml prefix is bound by the XML standard without a declaration, so xml:space on a root
    // must resolve even when bound_ is empty.
    if (prefix == "xml") {
        ns = Ns::Other;
        return true;
    }
    return false;
}

bool XmlParser::declare(std::string_view prefix, Ns ns) {
    // undo_ holds one entry per declaration in scope, so its size is the count to limit.
    // Redeclaring a prefix on a nested element counts again.
    if (undo_.size() >= kMaxBindings) return false;
    if (prefix.empty()) {
        undo_.push_back(Shadowed{{}, depth_, defaultBound_, defaultNs_});
        defaultBound_ = true;
        defaultNs_ = ns;
        return true;
    }
    // try_emplace leaves an existing binding alone, so slot->second is still the outer namespace
    // when it is saved below. For a new prefix it already equals ns, but wasBound is then false
    // and undeclare erases the entry without reading it.
    auto [slot, inserted] = bound_.try_emplace(std::string(prefix), ns);
    undo_.push_back(Shadowed{slot->first, depth_, !inserted, slot->second});
    slot->second = ns;
    return true;
}

void XmlParser::undeclare() {
    // Entries are pushed in order of depth, so those of the ending element are at the back. depth_
    // must still be that element's depth here.
    while (!undo_.empty() && undo_.back().depth == depth_) {
        Shadowed& s = undo_.back();
        if (s.prefix.empty()) {
            defaultBound_ = s.wasBound;
            defaultNs_ = s.previous;
        } else if (s.wasBound) {
            bound_.find(s.prefix)->second = s.previous;
        } else {
            bound_.erase(s.prefix);
        }
        undo_.pop_back();
    }
}

// Splits at the first colon: "x:row" gives prefix "x" and local name "row", while "row" takes the
// default namespace.
bool XmlParser::elementName(const char* name, Ns& ns, std::string_view& local) const {
    // Tag names are short: one pass finds both the colon and the end.
    const char* colon = nullptr;
    const char* end = name;
    for (; *end != '\0'; ++end) {
        if (*end == ':' && colon == nullptr) colon = end;
    }
    if (colon == nullptr) {
        local = std::string_view(name, static_cast<std::size_t>(end - name));
        return resolve({}, ns);
    }
    local = std::string_view(colon + 1, static_cast<std::size_t>(end - colon - 1));
    return resolve(std::string_view(name, static_cast<std::size_t>(colon - name)), ns);
}

const char* XmlAttrs::get(std::string_view local) const {
    for (const char** a = raw_; *a != nullptr; a += 2) {
        if (local == a[0]) return a[1];
    }
    return nullptr;
}

const char* XmlAttrs::get(Ns ns, std::string_view local) const {
    for (const char** a = raw_; *a != nullptr; a += 2) {
        const char* colon = std::strchr(a[0], ':');
        // Names without a prefix are skipped, because the default namespace does not apply to
        // attributes.
        if (colon == nullptr || local != colon + 1) continue;
        Ns bound;
        if (parser_.resolve(std::string_view(a[0], static_cast<std::size_t>(colon - a[0])), bound) && bound == ns) {
            return a[1];
        }
    }
    return nullptr;
}

XmlParser::XmlParser(XmlHandler* handler) : parser_(XML_ParserCreate(nullptr)), handler_(handler) {
    XML_Parser p = P(parser_);
    // Without a parser the object stays usable: feed reports Failed and the destructor frees
    // nothing.
    if (p == nullptr) return;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &XmlParser::onStart, &XmlParser::onEnd);
    // onText calls the handler without a null check, so it is registered only when there is one.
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
    // The body runs once even for size 0, so an empty last chunk still tells expat that the
    // document has ended.
    do {
        std::size_t piece = size < kMaxPiece ? size : kMaxPiece;
        // With 2.5 GiB and last set, the pieces are 1, 1 and 0.5 GiB, and only the third is final.
        bool final = last && piece == size;
        XML_Status status = XML_Parse(p, data, static_cast<int>(piece), final ? XML_TRUE : XML_FALSE);
        // A halted parser makes XML_Parse return an error too, so the flags must be read before
        // the status to tell a stop from malformed input.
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
    // A failure after a stop still wins in feed, but expat was already halted and is not halted a
    // second time.
    bool wasStopped = stopped_;
    failed_ = true;
    if (!wasStopped) XML_StopParser(P(parser_), XML_FALSE);
}

void XmlParser::onStart(void* self, const char* name, const char** attrs) {
    auto* x = static_cast<XmlParser*>(self);
    // Expat may deliver a few more callbacks after being halted, such as the end of an empty
    // element; the handler must not see them.
    if (x->stopped_ || x->failed_) return;
    if (++x->depth_ > kMaxDepth) {
        x->fail();
        return;
    }
    // Declarations come before the name is resolved, since a tag may use a prefix that it declares
    // itself.
    for (const char** a = attrs; *a != nullptr; a += 2) {
        std::string_view prefix;
        if (declaredPrefix(a[0], prefix) && !x->declare(prefix, namespaceOf(a[1]))) {
            x->fail();
            return;
        }
    }
    Ns ns;
    std::string_view local;
    if (!x->elementName(name, ns, local)) {
        x->fail();
        return;
    }
    if (x->handler_ != nullptr) x->handler_->startElement(*x, ns, local, XmlAttrs(attrs, *x));
}

void XmlParser::onEnd(void* self, const char* name) {
    auto* x = static_cast<XmlParser*>(self);
    if (x->stopped_ || x->failed_) return;
    Ns ns = Ns::None;
    std::string_view local;
    if (x->handler_ != nullptr && x->elementName(name, ns, local)) x->handler_->endElement(*x, ns, local);
    // The order matters: the name above needs the element's own bindings, and undeclare compares
    // against depth_ before it drops.
    x->undeclare();
    --x->depth_;
}

void XmlParser::onText(void* self, const char* text, int len) {
    auto* x = static_cast<XmlParser*>(self);
    if (x->stopped_ || x->failed_) return;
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
