// The file server, the prefix stripper and serving one file, through a
// socket; media types by extension and by content.
#include "http/file_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/mime.h"
#include "support/fault_env.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using testsupport::Response;
using Fields = std::vector<std::pair<std::string, std::string>>;

// 2023-11-14 22:13:20 UTC, set as the modification time of every fixture file.
constexpr std::time_t kMTime = 1700000000;
// The HTTP date form of kMTime. Tests compare Last-Modified with this text, so the two constants
// must change together.
const std::string kMTimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// The twenty bytes all differ, so a reply body shows exactly which offsets were sent: 0-9 are the
// digits and 10-19 the letters, which puts 'h' at 17. The range tables below spell out the size
// 20, so a change of length breaks them.
const std::string kDigits = "0123456789abcdefghij";  // 20 bytes

// Sets access and modification time to whole seconds, for files and directories alike. A failed
// ASSERT returns from this helper only, so the calling test carries on with the failure recorded.
void setMTime(const std::string& path, std::time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// root/ holds a few files and directories; a secret file sits beside root.
class FileServerTest : public ::testing::Test {
protected:
    // The members, the server among them, are built before this body runs, so the files appear
    // under a server that is already set up. Tests that add files later rely on the same thing: a
    // path is looked up when it is requested.
    FileServerTest() {
        testsupport::writeFile(dir / "secret.txt", "secret");
        put("digits.txt", kDigits);
        put("page.html", "<p>page</p>");
        put("style.CSS", "body{}");
        put("noext", "<!DOCTYPE html><html></html>");
        put("blob", std::string("\x01\x02\x03", 3));
        put("plain", "just words\n");
        put("empty.txt", "");
        put("a b.txt", "spaced");
        put("sub/inner.txt", "inner");
        put("withindex/index.html", "<h1>index</h1>");
        // Directory times come last, because creating an entry inside a directory moves its
        // modification time to now.
        setMTime(root + "/sub", kMTime);
        setMTime(root + "/withindex", kMTime);
    }

    // Writes first and stamps second: the write itself would otherwise leave the current time on
    // the file, and the Last-Modified checks would fail.
    void put(const std::string& name, const std::string& content) {
        testsupport::writeFile(root + "/" + name, content);
        setMTime(root + "/" + name, kMTime);
    }

    // Sends one request through the socket. A HEAD reply may announce a Content-Length with no
    // body behind it, so the client is told not to expect one. A failed round trip is recorded
    // here and becomes an empty Response, which lets the caller's checks go on without touching an
    // empty optional.
    Response get(const std::string& target, const Fields& headers = {}, const std::string& method = "GET") {
        auto reply = testsupport::roundTrip(server.port(), testsupport::buildRequest(method, target, headers),
                                            method == "HEAD");
        EXPECT_TRUE(reply.has_value()) << method << " " << target;
        return reply.value_or(Response{});
    }

    // The order of these three members matters: root is made from dir, and the server from root.
    // Destruction runs backwards, so the server is gone before the directory object is.
    testsupport::TempDir dir;
    std::string root = dir / "root";
    testsupport::TestServer server{http::stripPrefix("/static/", http::fileServer(root))};
};

// Takes the message without its line end, since the error body is the message plus one newline.
void expectPlainError(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.body, message + "\n") << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << r.raw;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.raw;
}

// ---- files ------------------------------------------------------------------

struct FileCase {
    std::string target;
    std::string body;
    std::string contentType;
};

// GoogleTest finds this by argument-dependent lookup and prints the target for a failing case
// instead of a dump of the struct's bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.target; }

// Deriving from the fixture gives each table row its own directory and its own server.
class FileReplies : public FileServerTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileReplies, SendsTheFileWithItsType) {
    const FileCase& c = GetParam();
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, c.body);
    // header() gives an optional, so a missing field compares unequal to the expected string and
    // fails the check as well.
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
}

// The rows separate the two ways to a type. "style.CSS" shows that the extension's case does not
// matter, and "empty.txt" gets its type by name although there is no content to look at. The blob
// holds control bytes, which rule out text.
INSTANTIATE_TEST_SUITE_P(
    Files, FileReplies,
    ::testing::Values(FileCase{"/static/digits.txt", kDigits, "text/plain; charset=utf-8"},
                      FileCase{"/static/page.html", "<p>page</p>", "text/html; charset=utf-8"},
                      FileCase{"/static/style.CSS", "body{}", "text/css; charset=utf-8"},
                      // No extension: the type comes from the content.
                      FileCase{"/static/noext", "<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
                      FileCase{"/static/blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
                      FileCase{"/static/plain", "just words\n", "text/plain; charset=utf-8"},
                      FileCase{"/static/empty.txt", "", "text/plain; charset=utf-8"},
                      FileCase{"/static/a%20b.txt", "spaced", "text/plain; charset=utf-8"},
                      FileCase{"/static/sub/inner.txt", "inner", "text/plain; charset=utf-8"},
                      // A directory with an index page shows the page.
                      FileCase{"/static/withindex/", "<h1>index</h1>", "text/html; charset=utf-8"}));

// HTTP methods are case-sensitive, so "get" is a different method from GET, and it is served all
// the same.
TEST_F(FileServerTest, EveryMethodIsServedLikeGet) {
    for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "get"}) {
        auto r = get("/static/digits.txt", {}, method);
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, kDigits) << method;
    }
}

TEST_F(FileServerTest, HeadGetsTheHeadersOnly) {
    auto r = get("/static/digits.txt", {}, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The length is that of the body a GET would have had, though none is sent.
    EXPECT_EQ(r.header("Content-Length"), "20");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText);

    // A length of zero still has to be stated, so that it differs from a reply with no length at
    // all.
    auto empty = get("/static/empty.txt", {}, "HEAD");
    EXPECT_EQ(empty.header("Content-Length"), "0") << empty.raw;
}

TEST_F(FileServerTest, LargeFilesAreStreamedFromTheDescriptor) {
    // The size is 3145735 bytes, 7 past a round block count, so the last read is a short one. The
    // letters repeat every 23 bytes, which divides no power of two: a 4096-byte block lost or
    // repeated shifts the pattern by 2, as 4096 = 178 * 23 + 2, and the comparison below sees it.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    put("big.bin", big);

    // Below the socket: the reply holds a file range, not the bytes.
    http::Handler files = http::fileServer(root);
    // The handler is called directly, with no prefix stripper in front, so the path has no
    // "/static". No parser fills the request either, which is why both path forms are set by hand.
    http::ResponseWriter w;
    http::Request req;
    req.method = "GET";
    req.path = req.rawPath = "/big.bin";
    files(w, req);
    // An ASSERT, because the next line indexes the first part and must not run when there is none.
    ASSERT_EQ(w.parts().size(), 1u);
    EXPECT_EQ(w.parts()[0].file.length, big.size());
    EXPECT_TRUE(w.body().empty());

    auto r = get("/static/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing three megabytes twice.
    EXPECT_TRUE(r.body == big);
}

// ---- errors -----------------------------------------------------------------

TEST_F(FileServerTest, MissingFilesAre404) {
    // The last target uses a file as if it were a directory. Opening such a path gives ENOTDIR
    // rather than ENOENT, and it has to end as the same 404.
    for (std::string target : {"/static/nope", "/static/sub/nope/", "/static/digits.txt/more"}) {
        expectPlainError(get(target), 404, "404 page not found");
    }
}

TEST_F(FileServerTest, UnreadableFileIs403) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    put("locked.txt", "locked");
    ASSERT_EQ(::chmod((root + "/locked.txt").c_str(), 0), 0);
    expectPlainError(get("/static/locked.txt"), 403, "403 Forbidden");
}

TEST_F(FileServerTest, OtherOpenFailuresAre500) {
    // The link's target is its own name, so resolving it never ends and the open fails with ELOOP.
    // That is neither "not there" nor "not allowed", which leaves the general 500.
    std::filesystem::create_symlink("loop", root + "/loop");
    expectPlainError(get("/static/loop"), 500, "500 Internal Server Error");
}

// Root reads everything, so as root the check runs in a child that has
// given up its privileges (forked before any server thread exists).
TEST(FileServerAccess, UnreadableFileIs403ForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "covered by FileServerTest.UnreadableFileIs403";
    // The child reports through its exit code, since a failed EXPECT in it would not reach the
    // parent's results. It leaves by _exit, so it neither returns into the test runner nor runs
    // the exit handlers copied from the parent.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user id is given up, the process no longer has the right
        // to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // Exit codes: 0 is a pass, 2 means the privileges could not be dropped, 3 a wrong or
        // missing reply, 4 a failed chmod.
        int code = 3;
        {
            // Made after the switch of user, so the unprivileged user owns the files and may chmod
            // them. The inner block matters as well: _exit runs no destructors, so the server and
            // the directory object must go out of scope before it.
            testsupport::TempDir dir;
            testsupport::writeFile(dir / "root/locked.txt", "locked");
            testsupport::writeFile(dir / "root/open.txt", "open");
            if (::chmod((dir / "root/locked.txt").c_str(), 0) != 0) ::_exit(4);
            testsupport::TestServer server{http::fileServer(dir / "root")};
            auto locked = testsupport::roundTrip(server.port(), testsupport::buildRequest("GET", "/locked.txt"));
            // The readable file is the control: it shows that the server works for this user, so
            // the 403 comes from the mode of the other file.
            auto open = testsupport::roundTrip(server.port(), testsupport::buildRequest("GET", "/open.txt"));
            if (locked && locked->status == 403 && locked->body == "403 Forbidden\n" && open && open->body == "open") {
                code = 0;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so that case must fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileServerTest, NulInThePathIsNoShorterName) {
    // "digits.txt\0x" must not open "digits.txt".
    expectPlainError(get("/static/digits.txt%00x"), 500, "500 Internal Server Error");
}

// Dots are resolved after unescaping and stop at the root: "/../secret.txt" becomes "/secret.txt",
// which means root/secret.txt. Backslashes do not separate names on POSIX, so the last target asks
// for one oddly named file.
TEST_F(FileServerTest, PathsNeverClimbAboveTheRoot) {
    // Without a router in front nothing has cleaned these paths yet.
    for (std::string target : {"/static/../secret.txt", "/static/../../secret.txt", "/static/%2e%2e/secret.txt",
                               "/static/sub/..%2f..%2fsecret.txt", "/static/..%5c..%5csecret.txt"}) {
        auto r = get(target);
        // The expected answer is 404 because no secret.txt exists inside root; the one that does
        // exist lies beside it.
        EXPECT_EQ(r.status, 404) << target << "\n" << r.raw;
        EXPECT_EQ(r.body.find("secret\n"), std::string::npos);
    }
    // The cleaned path stays below the root: "/static/sub/../digits.txt" is root/digits.txt.
    EXPECT_EQ(get("/static/sub/../digits.txt").body, kDigits);
}

TEST_F(FileServerTest, SymbolicLinksAreFollowed) {
    std::filesystem::create_symlink(root + "/digits.txt", root + "/link.txt");
    EXPECT_EQ(get("/static/link.txt").body, kDigits);
}

TEST_F(FileServerTest, PrefixMustBeInTheEscapedPathToo) {
    // Unescaped, this path does start with "/static/", but its raw form does not, and the prefix
    // has to match in both.
    expectPlainError(get("/static%2Fdigits.txt"), 404, "404 page not found");
    expectPlainError(get("/other/digits.txt"), 404, "404 page not found");
    // The prefix ends in a slash, so the bare name does not match it.
    expectPlainError(get("/static"), 404, "404 page not found");
    // An escaped form below the prefix is fine.
    EXPECT_EQ(get("/static/sub%2Finner.txt").body, "inner");
}

// ---- redirects ----------------------------------------------------------------

struct RedirectCase {
    std::string target;
    // Compared as exact text, so the relative form itself is part of what is tested.
    std::string location;
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.target; }

class FileRedirects : public FileServerTest, public ::testing::WithParamInterface<RedirectCase> {};

// The handler sits behind the prefix stripper and sees only the shortened path, so a relative
// Location is what still works for the client. From "/static/sub", "sub/" resolves to
// "/static/sub/"; from "/static/digits.txt/", "../digits.txt" resolves to "/static/digits.txt".
TEST_P(FileRedirects, PointRelativeToTheRequest) {
    // These two directories must exist, because the redirect that adds a slash is given for a real
    // directory; a missing name gets a 404.
    std::filesystem::create_directories(root + "/odd?dir");
    std::filesystem::create_directories(root + "/c:d");
    auto r = get(GetParam().target);
    EXPECT_EQ(r.status, 301) << r.raw;
    EXPECT_EQ(r.header("Location"), GetParam().location) << r.raw;
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type").has_value()) << r.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileRedirects,
    ::testing::Values(RedirectCase{"/static/index.html", "./"},
                      RedirectCase{"/static/index.html?a=1&b", "./?a=1&b"},
                      RedirectCase{"/static/sub/index.html", "./"},
                      // Even when there is no such page.
                      RedirectCase{"/static/nothing/index.html", "./"},
                      RedirectCase{"/static/sub", "sub/"},
                      RedirectCase{"/static/sub?x=y", "sub/?x=y"},
                      RedirectCase{"/static/digits.txt/", "../digits.txt"},
                      RedirectCase{"/static/a%20b.txt/", "../a%20b.txt"},
                      // Names that would read as a query or a scheme stay names.
                      RedirectCase{"/static/odd%3Fdir", "odd%3Fdir/"},
                      RedirectCase{"/static/c:d", "./c:d/"}));

// ---- listings -------------------------------------------------------------------

std::string listing(const std::vector<std::string>& lines) {
    // Builds the whole expected page, so a listing test also pins the order of entries and the
    // fixed text around them. With no lines it gives the page of an empty directory.
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& l : lines) body += l + "\n";
    return body + "</pre>\n";
}

TEST_F(FileServerTest, ListsADirectoryWithoutIndex) {
    std::filesystem::create_directories(root + "/list/zdir");
    std::filesystem::create_directories(root + "/list/Adir");
    // Names picked for their trouble in links or in HTML: markup characters, quotes, a space,
    // query and fragment signs, a colon that could read as a scheme, and UTF-8 bytes.
    for (std::string name : {"a&b<c>.txt", "x y", "q?#.txt", "b\"'", "Z", "\xc3\xa9t\xc3\xa9", "k:v"}) {
        testsupport::writeFile(root + "/list/" + name, "x");
    }
    // Set after the entries are created, since each new entry changes the directory's own time,
    // which the reply sends as Last-Modified.
    setMTime(root + "/list", kMTime);

    auto r = get("/static/list/");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText);
    // Entries come in unsigned byte order, files and directories mixed: "Adir" and "Z" before the
    // lower-case names, and the name starting with byte 0xC3 last. Link and text are escaped by
    // different rules: '<' is %3C in the link but &lt; in the text, while '&' stays bare in the
    // link and becomes &amp; in the text.
    EXPECT_EQ(r.body, listing({
                          "<a href=\"Adir/\">Adir/</a>",
                          "<a href=\"Z\">Z</a>",
                          "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>",
                          "<a href=\"b%22%27\">b&#34;&#39;</a>",
                          "<a href=\"./k:v\">k:v</a>",
                          "<a href=\"q%3F%23.txt\">q?#.txt</a>",
                          "<a href=\"x%20y\">x y</a>",
                          "<a href=\"zdir/\">zdir/</a>",
                          "<a href=\"%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>",
                      }));
}

TEST_F(FileServerTest, ListingOfAnEmptyDirectoryAndConditionalListing) {
    std::filesystem::create_directories(root + "/void");
    setMTime(root + "/void", kMTime);
    EXPECT_EQ(get("/static/void/").body, listing({}));
    // A listing is conditional on the time of the directory, just as a file is on its own.
    auto r = get("/static/void/", {{"If-Modified-Since", kMTimeText}});
    EXPECT_EQ(r.status, 304) << r.raw;
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText);
}

TEST_F(FileServerTest, UnreadableDirectoryIs403) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    std::filesystem::create_directories(root + "/closed");
    ASSERT_EQ(::chmod((root + "/closed").c_str(), 0), 0);
    expectPlainError(get("/static/closed/"), 403, "403 Forbidden");
    ::chmod((root + "/closed").c_str(), 0755);
}

// ---- conditional requests ---------------------------------------------------------

struct CondCase {
    std::string name;
    std::string method;
    Fields headers;
    int status;
};

void PrintTo(const CondCase& c, std::ostream* os) { *os << c.name; }

class FileConditionals : public FileServerTest, public ::testing::WithParamInterface<CondCase> {};

TEST_P(FileConditionals, AnswerAsHTTPSays) {
    const CondCase& c = GetParam();
    auto r = get("/static/digits.txt", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // Holds for all outcomes in the table, the 304 and 412 replies included.
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText) << r.raw;
    if (c.status == 200) {
        EXPECT_EQ(r.body, kDigits);
    } else {
        // A failed precondition gives an empty 412, without the plain text message that the other
        // errors carry.
        EXPECT_EQ(r.body, "") << r.raw;
        EXPECT_FALSE(r.header("Content-Type").has_value()) << r.raw;
    }
}

// One second before and after kMTimeText. HTTP dates count whole seconds, so these are the nearest
// times that can differ.
const std::string kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kLater = "Tue, 14 Nov 2023 22:13:21 GMT";

// An equal time counts as not modified: If-Modified-Since then gives 304 and If-Unmodified-Since
// lets the file through with 200. "If-None-Match: *" matches because the file exists, which means
// 304 for GET but 412 for PUT. A date that cannot be parsed is ignored, and the older asctime form
// is still understood.
INSTANTIATE_TEST_SUITE_P(
    Headers, FileConditionals,
    ::testing::Values(
        CondCase{"ModifiedSinceSame", "GET", {{"If-Modified-Since", kMTimeText}}, 304},
        CondCase{"ModifiedSinceLater", "HEAD", {{"If-Modified-Since", kLater}}, 304},
        CondCase{"ModifiedSinceEarlier", "GET", {{"If-Modified-Since", kEarlier}}, 200},
        CondCase{"ModifiedSinceOtherForm", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
        CondCase{"ModifiedSinceGarbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
        // If-Modified-Since is for GET and HEAD only.
        CondCase{"ModifiedSincePost", "POST", {{"If-Modified-Since", kMTimeText}}, 200},
        CondCase{"UnmodifiedSinceEarlier", "GET", {{"If-Unmodified-Since", kEarlier}}, 412},
        CondCase{"UnmodifiedSinceSame", "GET", {{"If-Unmodified-Since", kMTimeText}}, 200},
        // No entity tag is ever set, so only "*" matches.
        CondCase{"MatchTag", "GET", {{"If-Match", "\"abc\""}}, 412},
        CondCase{"MatchAny", "GET", {{"If-Match", "*"}}, 200},
        CondCase{"MatchAnyBeatsUnmodifiedSince", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, 200},
        CondCase{"NoneMatchAnyGet", "GET", {{"If-None-Match", "*"}}, 304},
        CondCase{"NoneMatchAnyPut", "PUT", {{"If-None-Match", "*"}}, 412},
        CondCase{"NoneMatchTag", "GET", {{"If-None-Match", "W/\"abc\", \"def\""}}, 200},
        // A present If-None-Match overrides If-Modified-Since.
        CondCase{"NoneMatchBeatsModifiedSince", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kLater}},
                 200}));

// ---- byte ranges --------------------------------------------------------------------

struct RangeCase {
    std::string range;
    int status;
    // The full reply body, so for a 416 this is the error text.
    std::string body;
    std::string contentRange;  // "" when absent
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.range; }

class FileRanges : public FileServerTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(FileRanges, SendTheRequestedBytes) {
    const RangeCase& c = GetParam();
    auto r = get("/static/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body) << r.raw;
    // Turns a missing field into "", which is how the table writes its absence.
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange) << r.raw;
    EXPECT_EQ(r.header("Last-Modified"), kMTimeText) << r.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Specs, FileRanges,
    ::testing::Values(RangeCase{"bytes=0-4", 206, "01234", "bytes 0-4/20"},
                      RangeCase{"bytes=5-", 206, kDigits.substr(5), "bytes 5-19/20"},
                      RangeCase{"bytes=-3", 206, "hij", "bytes 17-19/20"},
                      RangeCase{"bytes=-100", 206, kDigits, "bytes 0-19/20"},
                      RangeCase{"bytes=10-1000", 206, kDigits.substr(10), "bytes 10-19/20"},
                      RangeCase{"bytes=18-99999999999999999999999", 206, "ij", "bytes 18-19/20"},
                      RangeCase{"bytes= 2-3 ,", 206, "23", "bytes 2-3/20"},
                      RangeCase{"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
                      RangeCase{"bytes=30-40, 50-", 416, "invalid range: failed to overlap\n", "bytes */20"},
                      // A suffix of no bytes cannot be satisfied.
                      RangeCase{"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
                      RangeCase{"bytes=5-2", 416, "invalid range\n", ""},
                      RangeCase{"bytes=x-2", 416, "invalid range\n", ""},
                      RangeCase{"bytes=7", 416, "invalid range\n", ""},
                      // Units we do not know are ignored; so are ranges larger than the file.
                      RangeCase{"lines=0-4", 200, kDigits, ""},
                      RangeCase{"bytes=0-19,0-19", 200, kDigits, ""},
                      // Ranges that share a byte are sent as the whole file.
                      RangeCase{"bytes=0-0,0-0", 200, kDigits, ""},
                      RangeCase{"bytes=0-4,3-6", 200, kDigits, ""},
                      RangeCase{"bytes=-5,10-", 200, kDigits, ""}));

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
    // "30-" starts past the end and is dropped, because the other two ranges can be met; "-2"
    // becomes 18-19.
    auto r = get("/static/digits.txt", {{"Range", "bytes=0-1, 30-, -2"}});
    ASSERT_EQ(r.status, 206) << r.raw;
    std::string type = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    // Has to hold before the boundary is cut from the text behind the prefix.
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    std::string b = type.substr(prefix.size());
    EXPECT_EQ(b.size(), 60u);
    // The whole frame is checked: no line break before the first delimiter, one before each later
    // delimiter, and two more dashes after the last. Each part repeats the file's own type, as the
    // reply's Content-Type is taken by the multipart type.
    EXPECT_EQ(r.body, "--" + b +
                          "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                          "\r\n--" +
                          b +
                          "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nij"
                          "\r\n--" +
                          b + "--\r\n");
    // The length counts the part headers and delimiters too, not just the four file bytes.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Files are opened and boundaries drawn through the Env the server was given.
TEST(FileServerEnv, OpensFilesAndDrawsBoundariesThroughItsEnv) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "root/digits.txt", kDigits);
    // Declared before the server, so it outlives it. The test changes its fields while the server
    // runs, so the server has to use this very object.
    testsupport::FaultEnv env;
    testsupport::TestServer server{http::fileServer(dir / "root", env)};
    auto get = [&](const Fields& headers) {
        return testsupport::roundTrip(server.port(), testsupport::buildRequest("GET", "/digits.txt", headers))
            .value_or(Response{});
    };
    // The two ranges share no byte and ask for 4 of 20, so the reply is multipart and needs a
    // boundary.
    const Fields twoRanges{{"Range", "bytes=0-1,5-6"}};
    const std::string prefix = "multipart/byteranges; boundary=";

    env.randomByte = 0xab;
    auto fixed = get(twoRanges);
    EXPECT_EQ(fixed.status, 206) << fixed.raw;
    std::string ab;
    // Thirty random bytes of 0xab, written as two hex digits each, make the 60 characters of the
    // boundary.
    for (int i = 0; i < 30; ++i) ab += "ab";
    EXPECT_EQ(fixed.header("Content-Type"), prefix + ab);

    // Without randomness the boundary still has its length.
    env.randomErrno = ENOSYS;
    auto fallback = get(twoRanges);
    EXPECT_EQ(fallback.status, 206) << fallback.raw;
    EXPECT_EQ(fallback.header("Content-Type").value_or("").size(), prefix.size() + 60);

    struct Case {
        int err;
        int status;
        std::string body;
    };
    for (const Case& c : {Case{EACCES, 403, "403 Forbidden\n"}, Case{ENOENT, 404, "404 page not found\n"}}) {
        // The file is still there and readable; only the injected error differs. This checks the
        // step from errno to status without permission bits, so it works for root too.
        env.openErrno = c.err;
        auto r = get({});
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.body, c.body) << c.err;
    }
}

// Bytes 4 and 5 touch but are not shared, so this does not count as an overlap. The parts keep the
// order of the request and are neither sorted nor joined into 0-9.
TEST_F(FileServerTest, AdjacentRangesOutOfOrderStayMultipart) {
    auto r = get("/static/digits.txt", {{"Range", "bytes=5-9,0-4"}});
    ASSERT_EQ(r.status, 206) << r.raw;
    std::string b = r.header("Content-Type").value_or("").substr(std::string("multipart/byteranges; boundary=").size());
    EXPECT_EQ(r.body, "--" + b + "\r\nContent-Range: bytes 5-9/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56789"
                      "\r\n--" + b + "\r\nContent-Range: bytes 0-4/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01234"
                      "\r\n--" + b + "--\r\n");
}

TEST_F(FileServerTest, IfRangeDecidesBetweenPartAndWhole) {
    auto same = get("/static/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", kMTimeText}});
    EXPECT_EQ(same.status, 206);
    EXPECT_EQ(same.body, "01");
    // An earlier date does not equal the file's time, and a tag cannot match because the server
    // sets none. Either way the Range is dropped and the request is not refused.
    for (std::string cond : {kEarlier, std::string("\"tag\"")}) {
        auto whole = get("/static/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", cond}});
        EXPECT_EQ(whole.status, 200) << cond;
        EXPECT_EQ(whole.body, kDigits) << cond;
    }
}

// No range can overlap zero bytes, yet the answer is a plain 200 and not a 416.
TEST_F(FileServerTest, RangeOnAnEmptyFileSendsItWhole) {
    auto r = get("/static/empty.txt", {{"Range", "bytes=0-5"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "");
}

// ---- one named file ------------------------------------------------------------

TEST(ServeFile, AnyPathGetsTheFile) {
    testsupport::TempDir dir;
    const std::string file = dir / "index.html";
    testsupport::TestServer server{
        [file](http::ResponseWriter& w, http::Request& r) { http::serveFile(w, r, file); }};
    auto send = [&](const std::string& method, const std::string& target) {
        return testsupport::roundTrip(server.port(), testsupport::buildRequest(method, target), method == "HEAD")
            .value_or(Response{});
    };
    // The file does not exist yet. It is written after this request, and the same server then
    // finds it, so its absence is not remembered.
    expectPlainError(send("GET", "/"), 404, "404 page not found");

    testsupport::writeFile(file, "<b>home</b>");
    // The request path does not choose the file or its type: "/app.js" still gets HTML, and
    // "/dir/" is not redirected for its trailing slash.
    for (std::string target : {"/", "/a/b/c", "/app.js", "/dir/"}) {
        auto r = send("DELETE", target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "<b>home</b>") << target;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
    // One thing the request path does still decide: ending in "/index.html" it is redirected to
    // "./" with its query kept, as the file server does.
    auto redirect = send("GET", "/x/index.html?q");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "./?q");
}

// ---- media types ------------------------------------------------------------------

TEST(MediaTypes, ByExtension) {
    // An empty result means that the name tells nothing. The dot in "dir.d/noext" belongs to the
    // directory and is no extension, and "x." has a dot with nothing behind it.
    const std::pair<std::string, std::string> cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"A.HTML", "text/html; charset=utf-8"},
        {"dir.d/app.js", "text/javascript; charset=utf-8"},
        {"x.json", "application/json"},
        {"x.png", "image/png"},
        {"x.jpeg", "image/jpeg"},
        {"x.svg", "image/svg+xml"},
        {"x.woff2", "font/woff2"},
        {"x.wasm", "application/wasm"},
        {"firmware.BIN", "application/octet-stream"},
        {"x.tar", "application/x-tar"},
        {"x.unknown", ""},
        {"noext", ""},
        {"dir.d/noext", ""},
        {"x.", ""},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(http::typeByExtension(name), type) << name;
}

TEST(MediaTypes, ByContent) {
    // Leading white space is skipped before a tag is looked for, and the tag name has to end where
    // the known one does, so "<pre>" is not taken for "<p>". The entry with a NUL needs its
    // explicit length, as a plain literal would stop at "ab" and look like text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello\tworld\r\n", "text/plain; charset=utf-8"},
        {"  \n<html><body>", "text/html; charset=utf-8"},
        {"<!doctype html>", "text/html; charset=utf-8"},
        {"<p>x", "text/html; charset=utf-8"},
        {"<pre>x", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a", "image/gif"},
        {"PK\x03\x04rest", "application/zip"},
        {std::string("ab\0cd", 5), "application/octet-stream"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
    };
    for (const auto& [data, type] : cases) EXPECT_EQ(http::detectContentType(data), type) << data;
    // Only the first 512 bytes count.
    EXPECT_EQ(http::detectContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}

}  // namespace
