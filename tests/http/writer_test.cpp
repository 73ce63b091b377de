#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "http/headers.h"
#include "http/replies.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace {

TEST(Headers, NamesIgnoreCaseAndKeepOrder) {
    http::Headers h;
    h.add("Content-Type", "a");
    h.add("X-One", "1");
    h.add("content-type", "b");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
    EXPECT_TRUE(h.has("x-one"));
    EXPECT_FALSE(h.has("X-Two"));

    h.set("CONTENT-type", "c");  // replaces both, keeps the first place
    ASSERT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.fields()[0].first, "Content-Type");
    EXPECT_EQ(h.fields()[0].second, "c");
    EXPECT_EQ(h.fields()[1].first, "X-One");

    h.set("X-New", "n");  // a new name goes last
    EXPECT_EQ(h.fields().back().first, "X-New");

    h.remove("x-one");
    EXPECT_FALSE(h.has("X-One"));
    EXPECT_EQ(h.fields().size(), 2u);
}

TEST(Headers, HasToken) {
    EXPECT_TRUE(http::hasToken("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(http::hasToken(" close ", "close"));
    EXPECT_FALSE(http::hasToken("closed", "close"));
    EXPECT_FALSE(http::hasToken("", "close"));
}

TEST(ResponseWriter, StatusIsSentOnceAndImplicitly) {
    http::ResponseWriter w;
    w.write("a");
    EXPECT_TRUE(w.wroteHeader());
    EXPECT_EQ(w.status(), 200);
    w.writeHeader(500);  // too late
    EXPECT_EQ(w.status(), 200);
    w.write("b");
    EXPECT_EQ(w.body(), "ab");
}

TEST(ResponseWriter, HeaderChangesAfterStatusHaveNoEffect) {
    http::ResponseWriter w;
    w.header().set("X-Before", "1");
    w.writeHeader(201);
    w.header().set("X-After", "2");
    w.header().remove("X-Before");
    EXPECT_EQ(w.sentHeaders().get("X-Before"), "1");
    EXPECT_FALSE(w.sentHeaders().has("X-After"));
    EXPECT_TRUE(w.header().has("X-After"));  // the late copy still reads back
}

TEST(ResponseWriter, NoBodyForStatusesWithoutOne) {
    for (int status : {101, 204, 304}) {
        http::ResponseWriter w;
        w.writeHeader(status);
        w.write("dropped");
        w.write(std::string("handed over, dropped too"));
        EXPECT_EQ(w.bodySize(), 0u) << status;
    }
}

TEST(ResponseWriter, HandedOverBytesAreKeptOrAppended) {
    http::ResponseWriter w;
    std::string first(4096, 'a');
    const char* storage = first.data();
    w.write(std::move(first));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body().data(), storage);  // taken over, not copied
    w.write(std::string("b"));
    w.write("c");
    EXPECT_EQ(w.body(), std::string(4096, 'a') + "bc");
}

TEST(Replies, ErrorForm) {
    http::ResponseWriter w;
    w.header().set("Content-Length", "99");
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Kept", "yes");
    http::writeError(w, "Method not allowed", 405);
    EXPECT_EQ(w.status(), 405);
    EXPECT_FALSE(w.sentHeaders().has("Content-Length"));
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.sentHeaders().get("X-Kept"), "yes");
    EXPECT_EQ(w.body(), "Method not allowed\n");
}

TEST(Replies, JSONForm) {
    http::ResponseWriter w;
    http::writeJSON(w, 201, "{\"a\":1}");
    EXPECT_EQ(w.status(), 201);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"a\":1}\n");

    http::ResponseWriter taken;
    http::writeJSON(taken, 200, std::string("[1]"));
    EXPECT_EQ(taken.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(taken.body(), "[1]\n");
}

TEST(Replies, EmptyOKForm) {
    http::ResponseWriter w;
    http::writeEmptyOK(w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders().get("Content-Length"), "0");
    EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
    EXPECT_EQ(w.bodySize(), 0u);
}

TEST(Replies, RedirectKeepsAnExistingContentType) {
    http::Request r;
    r.method = "GET";
    http::ResponseWriter w;
    w.header().set("Content-Type", "text/plain");
    http::writeRedirect(w, r, "/x/", 301);
    EXPECT_EQ(w.sentHeaders().get("Location"), "/x/");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain");
    EXPECT_EQ(w.bodySize(), 0u);
}

TEST(Request, ReadAllCollectsTheBody) {
    std::string big(100000, 'x');
    big[99999] = 'y';
    http::StringBodyReader body(big);
    http::Request r;
    r.body = &body;
    EXPECT_EQ(r.readAll().value(), big);
    EXPECT_EQ(r.readAll().value(), "");  // nothing left

    http::Request none;
    EXPECT_EQ(none.readAll().value(), "");
}

TEST(Request, ReadAllPassesFailuresOn) {
    struct Failing : http::BodyReader {
        int calls = 0;
        util::Result<std::size_t> read(char* buf, std::size_t) override {
            if (calls++ == 0) {
                buf[0] = 'a';
                return std::size_t{1};
            }
            return util::fail("unexpected EOF");
        }
    } body;
    http::Request r;
    r.body = &body;
    auto all = r.readAll();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message, "unexpected EOF");
}

TEST(ResponseWriter, SharedTextsCountAndKeepTheirPlace) {
    auto owner = std::make_shared<std::string>("abcdef");
    std::string_view all(*owner);
    http::ResponseWriter w;
    w.write("[");
    w.writeShared({owner, {all.substr(0, 2), all.substr(2, 0), all.substr(3)}, ","});
    w.write("]");
    EXPECT_EQ(w.bodySize(), 1u + 2 + 1 + 0 + 1 + 3 + 1);
    ASSERT_EQ(w.parts().size(), 1u);
    EXPECT_EQ(w.parts()[0].bytes, "[");
    EXPECT_EQ(w.parts()[0].shared.texts[0].data(), owner->data());  // referred to, not copied
    EXPECT_EQ(w.body(), "]");

    // No texts, or a status without a body: nothing is kept.
    http::ResponseWriter none;
    none.writeShared({owner, {}, ","});
    EXPECT_TRUE(none.parts().empty());
    http::ResponseWriter notModified;
    notModified.writeHeader(304);
    notModified.writeShared({owner, {all}, ","});
    EXPECT_TRUE(notModified.parts().empty());
    EXPECT_EQ(notModified.bodySize(), 0u);
}

// Makes nothing; only where the writer keeps it matters here.
class NoBytes final : public http::BodySource {
public:
    util::Result<std::size_t> produce(char*, std::size_t) override { return std::size_t{0}; }
};

TEST(ResponseWriter, AStreamWithoutALengthLeavesTheLengthUnknown) {
    http::ResponseWriter known;
    known.write("ab");
    known.writeStream({std::make_shared<NoBytes>(), 10});
    EXPECT_TRUE(known.lengthKnown());
    EXPECT_EQ(known.bodySize(), 12u);

    http::ResponseWriter unknown;
    unknown.write("ab");
    unknown.writeStream({std::make_shared<NoBytes>(), std::nullopt});
    unknown.write("c");
    EXPECT_FALSE(unknown.lengthKnown());
    EXPECT_EQ(unknown.bodySize(), 3u);  // the pieces of known length
    ASSERT_EQ(unknown.parts().size(), 1u);
    EXPECT_EQ(unknown.parts()[0].bytes, "ab");

    // A status without a body keeps no stream, and so a known length.
    http::ResponseWriter noContent;
    noContent.writeHeader(204);
    noContent.writeStream({std::make_shared<NoBytes>(), std::nullopt});
    EXPECT_TRUE(noContent.lengthKnown());
}

}  // namespace
