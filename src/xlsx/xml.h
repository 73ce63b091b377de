#pragma once
// Streaming, namespace-aware XML parsing of workbook parts over expat.
// Documents are fed in chunks; no DTD, entity declaration or external
// entity is ever accepted, and nesting is capped.
#include <cstddef>
#include <string_view>

namespace xlsx {

// The namespaces the reader tells apart. The Transitional and the Strict
// spellings of each map to the same value; element prefixes do not matter.
enum class Ns : unsigned char {
    None,    // no namespace (unqualified attributes)
    Main,    // spreadsheetml main
    Rel,     // officeDocument relationships (r:id attributes)
    PkgRel,  // package relationships (.rels parts)
    Other,
};

// Attributes of one start tag as expat hands them over: name, value, ...,
// null. Names are "uri\x01local" when qualified, else the local name alone.
class XmlAttrs {
public:
    explicit XmlAttrs(const char** raw) : raw_(raw) {}
    // The value of an unqualified attribute, or null.
    const char* get(std::string_view local) const;
    // The value of a qualified attribute in namespace ns, or null.
    const char* get(Ns ns, std::string_view local) const;
    // For one pass over all attributes: name, value, ..., null.
    const char** raw() const { return raw_; }

private:
    const char** raw_;
};

class XmlParser;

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
    // handler called stop(), Failed on malformed or refused input.
    Outcome feed(const char* data, std::size_t size, bool last);

    // For handlers: end the document early, without a failure.
    void stop();
    // For handlers: end the document as undecodable.
    void fail();

    static constexpr int kMaxDepth = 256;

private:
    static void onStart(void* self, const char* name, const char** attrs);
    static void onEnd(void* self, const char* name);
    static void onText(void* self, const char* text, int len);
    static void onDoctype(void* self, const char*, const char*, const char*, int);
    static void onEntity(void* self, const char*, int, const char*, int, const char*, const char*, const char*,
                         const char*);

    void* parser_;
    XmlHandler* handler_;
    int depth_ = 0;
    bool stopped_ = false;
    bool failed_ = false;
};

// Splits an expat name into its namespace and local part.
Ns namespaceOf(std::string_view uri);
void splitName(const char* name, Ns& ns, std::string_view& local);

}  // namespace xlsx
