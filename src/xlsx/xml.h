#pragma once
// Streaming, namespace-aware XML parsing of workbook parts over expat.
// Documents are fed in chunks; no DTD, entity declaration or external
// entity is ever accepted, and nesting is capped. Prefixes are resolved here
// rather than by expat, which would otherwise spell out the full namespace
// name in front of every tag.
//
// Thread-safety: one parser serves one document on one thread.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xlsx {

// The namespaces the reader tells apart. The Transitional and the Strict
// spellings of each map to the same value; prefixes do not matter.
enum class Ns : unsigned char {
    None,    // no namespace (unqualified attributes, unbound default)
    Main,    // spreadsheetml main
    Rel,     // officeDocument relationships (r:id attributes)
    PkgRel,  // package relationships (.rels parts)
    Other,
};

Ns namespaceOf(std::string_view uri);

class XmlParser;

// Attributes of one start tag as expat hands them over: name, value, ...,
// null, names as written ("r", "r:id").
class XmlAttrs {
public:
    XmlAttrs(const char** raw, const XmlParser& parser) : raw_(raw), parser_(parser) {}
    // The value of an unqualified attribute, or null.
    const char* get(std::string_view local) const;
    // The value of a qualified attribute in namespace ns, or null.
    const char* get(Ns ns, std::string_view local) const;
    // For one pass over all attributes: name, value, ..., null.
    const char** raw() const { return raw_; }

private:
    const char** raw_;
    const XmlParser& parser_;
};

// Callbacks of one document. Character data may come in several pieces.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void startElement(XmlParser&, Ns, std::string_view /*local*/, const XmlAttrs&) {}
    virtual void endElement(XmlParser&, Ns, std::string_view /*local*/) {}
    virtual void characters(XmlParser&, std::string_view) {}
};

class XmlParser {
public:
    // handler may be null: the document is then only checked.
    explicit XmlParser(XmlHandler* handler);
    ~XmlParser();
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    enum class Outcome { More, Finished, Stopped, Failed };
    // Feeds the next chunk; last marks the end of the document. Finished
    // after the last chunk of a well-formed document, Stopped once the
    // handler called stop(), Failed on malformed or refused input (an
    // unbound prefix included).
    Outcome feed(const char* data, std::size_t size, bool last);

    // For handlers: end the document early, without a failure.
    void stop();
    // For handlers: end the document as undecodable.
    void fail();

    // The namespace a prefix ("" for the default) is bound to here; false
    // when unbound. Constant time, however many prefixes are declared.
    bool resolve(std::string_view prefix, Ns& ns) const;

    static constexpr int kMaxDepth = 256;
    // Namespace declarations in scope at once, over all open elements. Real
    // parts declare a dozen or two on their root; a document past this
    // bound is refused as undecodable.
    static constexpr std::size_t kMaxBindings = 1024;

private:
    static void onStart(void* self, const char* name, const char** attrs);
    static void onEnd(void* self, const char* name);
    static void onText(void* self, const char* text, int len);
    static void onDoctype(void* self, const char*, const char*, const char*, int);
    static void onEntity(void* self, const char*, int, const char*, int, const char*, const char*, const char*,
                         const char*);

    // Splits a tag name into namespace and local name; false when its prefix
    // is unbound.
    bool elementName(const char* name, Ns& ns, std::string_view& local) const;

    // Records a declaration made on the element at depth_; false past
    // kMaxBindings.
    bool declare(std::string_view prefix, Ns ns);
    // Undoes the declarations of the element that ends.
    void undeclare();

    struct PrefixHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // What a declaration replaced, so the element's end can put it back.
    struct Shadowed {
        std::string prefix;
        int depth;
        bool wasBound;
        Ns previous;
    };

    void* parser_;
    XmlHandler* handler_;
    // The binding of each declared non-empty prefix in scope now; the
    // default namespace is kept apart, as nearly every tag needs it.
    std::unordered_map<std::string, Ns, PrefixHash, std::equal_to<>> bound_;
    std::vector<Shadowed> undo_;
    bool defaultBound_ = false;
    Ns defaultNs_ = Ns::None;
    int depth_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
};

}  // namespace xlsx
