/*
 * Runs the multipart/form-data parser over hand-built bodies and checks the fields and files it
 * yields, where the file data lies and which bodies it refuses. Parts from valuePart and filePart
 * are strung together, ended with kClose and fed through a reader that sets how the bytes are
 * split. Spooling tests look for temporary files both in a private directory and among the
 * process's open descriptors, because files without a name appear only in the latter. Held-body
 * tests first receive the body into a spool and expect file parts to be ranges of it, so there the
 * spool must outlive the form. The last group checks the limits on parts, header lines and memory.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "http/body_spool.h"
#include "support/fault_env.h"

namespace {

namespace fs = std::filesystem;

// Hands out the body in pieces of a fixed size, to split delimiters across reads.
class PieceReader : public http::BodyReader {
public:
    PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        // The smallest of the caller's room, the piece size and what is left. Once the data is
        // used up this is 0, which is how the reader signals the end of the body.
        std::size_t k = std::min({n, piece_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Delivers a prefix of the body, then reports a failed read.
class FailingReader : public http::BodyReader {
public:
    explicit FailingReader(std::string prefix) : inner_(std::move(prefix), 4096) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override {
        auto got = inner_.read(buf, n);
        // The inner reader's 0 for end of data becomes an error, so the parser never sees an
        // orderly end from this reader. Bytes delivered before that pass through unchanged.
        if (got && *got == 0) return util::fail("connection reset");
        return got;
    }

private:
    PieceReader inner_;
};

// A private directory for one test, removed with its contents at the end. Declare it before any
// form that spools into it, so that the form closes its files first.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string,
        // and the finished name is then copied into path_.
        std::string tmpl = (fs::temp_directory_path() / "multipart-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    // Counts directory entries only. A file opened with O_TMPFILE has no entry and is not seen
    // here, which is why tests pair this with unnamedFilesIn.
    std::size_t count() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
    }

private:
    std::string path_;
};

// Files this process holds open in dir that have no name there any more
// (O_TMPFILE files read as "dir/#123 (deleted)").
std::size_t unnamedFilesIn(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor whose link cannot be read is skipped instead of ending
        // the test with an exception.
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // The slash keeps a sibling directory whose name merely starts with dir from matching, and
        // the suffix is what the kernel adds to the target of a file that has no name left.
        if (!ec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) ++n;
    }
    return n;
}

// The directory a descriptor's file was created in.
std::string directoryOf(int fd) {
    std::error_code ec;
    // For "/tmp/d/#123 (deleted)" the parent path is "/tmp/d", so the missing name does not
    // matter. A link that cannot be read gives an empty string, which matches no real directory.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).parent_path().string();
}

const std::string kType = "multipart/form-data; boundary=XyZ";

// The part opens with its own delimiter, and its final CRLF belongs to the delimiter that follows,
// not to the value. Parts can therefore be concatenated directly, but the last one needs kClose
// after it. Names are inserted without escaping.
std::string valuePart(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Same layout as valuePart, with a filename and a content type. Each line in extraHeaders must
// bring its own CRLF, since the Content-Type line follows it directly.
std::string filePart(const std::string& name, const std::string& filename, const std::string& data,
                     const std::string& extraHeaders = "") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\n" +
           extraHeaders + "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

const std::string kClose = "--XyZ--\r\n";

// The reader is gone when this returns, while callers go on reading the form, so the form has to
// own everything it took from the body.
util::Result<http::MultipartForm> parse(const std::string& body, std::size_t piece = 4096,
                                        const http::MultipartLimits& limits = {},
                                        const std::string& type = kType) {
    PieceReader reader(body, piece);
    return http::parseMultipartForm(type, reader, limits);
}

// Binary data that looks like delimiters in every way but one.
std::string trickyData() {
    // In turn: a letter after the boundary, a boundary cut short, a single dash after it, and a CR
    // that no LF follows. Each starts like a delimiter and has to be given back as data once the
    // mismatch shows.
    std::string d = "\r\n--XyZx\r\n--Xy\r\n--XyZ-\n--XyZ\r\r\n-";
    // The explicit length keeps the NUL byte, at which a plain literal would end.
    d += std::string("\0\xff\r\n", 4);
    // Here the boundary follows a letter instead of a line break, and then a bare LF, which does
    // not introduce a delimiter in a body that uses CRLF. The closing CR stands right before the
    // CRLF of the real delimiter and must stay in the data.
    d += "--XyZ-x is not it either\r\na--XyZ--\r\n\n--XyZ--\r\n--\r";
    return d;
}

class MultipartPieces : public testing::TestWithParam<std::size_t> {};

TEST_P(MultipartPieces, ParsesWhateverTheReadSizes) {
    std::string data = trickyData();
    // Text after the boundary is harmless here because no part has begun and the line is still
    // preamble. After a part, the same kind of line fails the parse, as GarbageAfterDelimiter in
    // bodyCases shows.
    std::string body = "preamble line\r\n--XyZ is not a delimiter\r\n" + valuePart("note", "hello\r\nworld") +
                       filePart("file", "dir/sub/report.csv", data) + filePart("file", "second.csv", "2") +
                       valuePart("empty", "") + kClose + "epilogue --XyZ\r\n";
    auto form = parse(body, GetParam());
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(form->value("note"), "hello\r\nworld");
    EXPECT_EQ(form->value("empty"), "");
    const http::FormFile* f = form->firstFile("file");
    ASSERT_NE(f, nullptr);
    // Only the last component of the path that was sent is kept.
    EXPECT_EQ(f->filename(), "report.csv");
    EXPECT_FALSE(f->onDisk());
    EXPECT_EQ(f->size(), data.size());
    EXPECT_EQ(f->readAll().value(), data);
    EXPECT_EQ(form->files().size(), 2u);
}

// One byte at a time cuts every delimiter at every position. Seven is the length of CRLF plus
// "--XyZ", the smaller and odd sizes move the cuts around, and the largest exceeds the whole body.
INSTANTIATE_TEST_SUITE_P(Sizes, MultipartPieces, testing::Values(1, 2, 3, 7, 13, 64, 4096, 1 << 20));

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
struct BodyCase {
    const char* name;
    std::string body;
    bool ok;
};

std::vector<BodyCase> bodyCases() {
    // A body is complete only with its close delimiter, so each one that ends earlier fails, even
    // right after a plain delimiter. A close delimiter alone gives a valid form, and whatever
    // follows its line is ignored. Blanks may pad a delimiter but other text may not. A folded
    // line continues the header before it and is an error when there is none. In
    // EmptyBodyNoLineBreak the blank line after the headers also serves as the line break before
    // the delimiter.
    return {
        {"NoCloseDelimiter", valuePart("a", "1"), false},
        {"EndsInsideData", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", false},
        {"EndsInsideDelimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--Xy", false},
        {"EndsAfterDelimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZ", false},
        {"EndsInHeaders", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", false},
        {"EndsAfterOpening", "--XyZ\r\n", false},
        {"EmptyBody", "", false},
        {"BoundaryNeverFound", "just some text\r\nwith lines\r\n", false},
        {"OtherBoundaryOnly", "--Other\r\n\r\nx\r\n--Other--\r\n", false},
        {"GarbageAfterDelimiter", valuePart("a", "1") + "--XyZ  junk\r\n\r\nx\r\n" + kClose, false},
        {"GarbageAfterClose", valuePart("a", "1") + "--XyZ--junk\r\n", false},
        {"HeaderWithoutColon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + kClose, false},
        {"HeaderNameWithSpace", "--XyZ\r\nContent Disposition: form-data\r\n\r\nx\r\n" + kClose, false},
        {"FoldFirstLine", "--XyZ\r\n name: x\r\n\r\nx\r\n" + kClose, false},
        {"CloseOnly", kClose, true},
        {"CloseWithoutLineEnd", valuePart("a", "1") + "--XyZ--", true},
        {"ClosePaddingAndEpilogue", valuePart("a", "1") + "--XyZ-- \t\r\nanything\r\n--XyZ\r\n", true},
        {"DelimiterPadding", "--XyZ \t \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\t\r\n\r\nx\r\n" + kClose,
         true},
        {"BareLineFeeds", "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ\n\nx\n--XyZ--\n", true},
        {"EmptyBodyNoLineBreak", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--\r\n", true},
        {"NoHeaders", "--XyZ\r\n\r\nignored\r\n" + kClose, true},
        {"FoldedHeader", "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\n1\r\n" + kClose, true},
    };
}

class MultipartBodies : public testing::TestWithParam<BodyCase> {};

TEST_P(MultipartBodies, AcceptsOrRejects) {
    // The verdict must not depend on how the bytes arrive, so each body is parsed with three read
    // sizes.
    for (std::size_t piece : {1, 5, 4096}) {
        auto form = parse(GetParam().body, piece);
        EXPECT_EQ(form.has_value(), GetParam().ok) << "piece " << piece
                                                   << (form ? std::string() : ": " + form.error().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MultipartBodies, testing::ValuesIn(bodyCases()),
                         [](const testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(Multipart, LenientFormsKeepTheirData) {
    // The first delimiter ends in a bare LF, so here a bare LF also introduces the closing one.
    // Just that LF is dropped from the value, and the CRLF inside it stays as sent.
    auto lf = parse("--XyZ\nContent-Disposition: form-data; name=a\n\nline1\r\nline2\n--XyZ--\n");
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(lf->value("a"), "line1\r\nline2");

    auto folded = parse("--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\nv\r\n" + kClose);
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->value("a"), "v");

    auto empty = parse("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--\r\n");
    ASSERT_TRUE(empty.has_value());
    // An empty value is still a present field; a missing one would compare unequal to the empty
    // string.
    EXPECT_EQ(empty->value("a"), "");
}

// When file and value are both null, field "file" gets nothing from the part, yet the parse itself
// must succeed: a part with an unusable disposition is passed over, not refused.
struct DispositionCase {
    const char* name;
    std::string headers;  // the part's header lines
    const char* file;     // expected filename of the "file" part, or null when there is none
    const char* value;    // expected value of field "file", or null
};

TEST(Multipart, Dispositions) {
    // A few rules meet here. Only the forward slash separates path components, so "dir/x/" gives
    // "x" while a Windows path stays whole. A backslash is removed before a quote but kept before
    // a letter. An extended filename* wins over a plain filename, and numbered pieces are joined
    // in order, with percent-decoding just for those marked with a star: "ab" and "c%20d.csv" give
    // "abc d.csv".
    const std::vector<DispositionCase> cases = {
        {"plain", "Content-Disposition: form-data; name=\"file\"; filename=\"a.csv\"", "a.csv", nullptr},
        {"token values", "Content-Disposition: form-data; name=file; filename=a.csv", "a.csv", nullptr},
        {"path", "Content-Disposition: form-data; name=\"file\"; filename=\"/home/u/a.xlsx\"", "a.xlsx", nullptr},
        {"trailing slash", "Content-Disposition: form-data; name=\"file\"; filename=\"dir/x/\"", "x", nullptr},
        {"only slash", "Content-Disposition: form-data; name=\"file\"; filename=\"/\"", "/", nullptr},
        {"windows path kept", "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.csv\"",
         "C:\\dir\\a.csv", nullptr},
        {"escaped quote", "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.csv\"", "a\"b.csv",
         nullptr},
        {"extended", "Content-Disposition: form-data; name=\"file\"; filename=\"x.csv\"; filename*=UTF-8''%E2%82%AC.csv",
         "\xE2\x82\xAC.csv", nullptr},
        {"continued", "Content-Disposition: form-data; name=\"file\"; filename*0=\"ab\"; filename*1*=c%20d.csv",
         "abc d.csv", nullptr},
        {"case-insensitive", "content-disposition: FORM-DATA; NAME=\"file\"; FileName=\"a.csv\"", "a.csv", nullptr},
        {"no filename is a value", "Content-Disposition: form-data; name=\"file\"", nullptr, "DATA"},
        {"empty filename is a value", "Content-Disposition: form-data; name=\"file\"; filename=\"\"", nullptr, "DATA"},
        {"other field", "Content-Disposition: form-data; name=\"upload\"; filename=\"a.csv\"", nullptr, nullptr},
        {"not form-data", "Content-Disposition: attachment; name=\"file\"; filename=\"a.csv\"", nullptr, nullptr},
        {"no name", "Content-Disposition: form-data; filename=\"a.csv\"", nullptr, nullptr},
        {"unparsable", "Content-Disposition: form-data; name=\"file; filename=\"a.csv\"", nullptr, nullptr},
        {"no disposition", "Content-Type: text/csv", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The case's headers carry no final line break, so this adds one to end the last header
        // and one for the blank line.
        auto form = parse("--XyZ\r\n" + c.headers + "\r\n\r\nDATA\r\n" + kClose);
        ASSERT_TRUE(form.has_value()) << c.name << ": " << form.error().message;
        const http::FormFile* f = form->firstFile("file");
        if (c.file == nullptr) {
            EXPECT_EQ(f, nullptr) << c.name;
        } else {
            ASSERT_NE(f, nullptr) << c.name;
            EXPECT_EQ(f->filename(), c.file) << c.name;
            EXPECT_EQ(f->readAll().value(), "DATA") << c.name;
        }
        if (c.value == nullptr) {
            EXPECT_FALSE(form->value("file").has_value()) << c.name;
        } else {
            EXPECT_EQ(form->value("file"), c.value) << c.name;
        }
    }
}

TEST(Multipart, ContentTypes) {
    const std::string body = valuePart("a", "1") + kClose;
    // The body is the same valid one throughout, so the content type alone decides. Names match in
    // any case, and quotes, stray blanks and a final semicolon are accepted. A missing, empty or
    // unterminated boundary is refused, and so are two that differ.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kType, true},
        {"Multipart/Form-Data; BOUNDARY=XyZ", true},
        {"multipart/form-data; boundary=\"XyZ\"", true},
        {"multipart/form-data ; charset=utf-8 ;boundary=XyZ;", true},
        {"application/x-www-form-urlencoded", false},
        {"multipart/mixed; boundary=XyZ", false},
        {"text/plain; boundary=XyZ", false},
        {"multipart/form-data", false},
        {"multipart/form-data; boundary=", false},
        {"multipart/form-data; boundary=\"\"", false},
        {"multipart/form-data; boundary=XyZ; boundary=Other", false},
        {"multipart/form-data; boundary=\"XyZ", false},
        {"multipart/form-data; =XyZ", false},
        {"", false},
    };
    for (const auto& [type, ok] : cases) {
        auto form = parse(body, 4096, {}, type);
        EXPECT_EQ(form.has_value(), ok) << type;
    }
}

TEST(Multipart, MediaTypeParameters) {
    // The type and the parameter names come back in lower case. The extended title* is stored
    // under "title", with charset and language removed and %20 decoded.
    auto mt = http::parseMediaType("Text/HTML ; Charset=\"utf-8\"; q=1; title*=us-ascii'en'a%20b");
    ASSERT_TRUE(mt.has_value());
    EXPECT_EQ(mt->type, "text/html");
    EXPECT_EQ(mt->params.at("charset"), "utf-8");
    EXPECT_EQ(mt->params.at("q"), "1");
    EXPECT_EQ(mt->params.at("title"), "a b");
    // A slash must have something after it and may occur once. A type with no slash at all passes,
    // as the form-data value below shows, which lets the same function read a disposition.
    EXPECT_FALSE(http::parseMediaType("text/").has_value());
    EXPECT_FALSE(http::parseMediaType("a/b/c").has_value());
    EXPECT_TRUE(http::parseMediaType("form-data; name=a; name=a").has_value());  // equal duplicates pass
}

TEST(Multipart, FirstFileOfFieldWins) {
    // A plain value comes first under the same field name, and firstFile has to skip it and return
    // the earlier of the two files.
    auto form = parse(valuePart("file", "plain") + filePart("other", "o.csv", "o") + filePart("file", "1.csv", "one") +
                      filePart("file", "2.csv", "two") + kClose);
    ASSERT_TRUE(form.has_value());
    ASSERT_NE(form->firstFile("file"), nullptr);
    EXPECT_EQ(form->firstFile("file")->filename(), "1.csv");
    EXPECT_EQ(form->firstFile("other")->readAll().value(), "o");
    EXPECT_EQ(form->firstFile("missing"), nullptr);
}

// ---------------------------------------------------------------------------
// Spooling to temporary files

TEST(MultipartSpool, PartsOverTheBudgetGoToUnnamedFilesAndAreClosed) {
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    limits.maxFileMemory = 100;
    std::string small(60, 's');
    std::string big(41, 'b');  // does not fit the 40 bytes left
    std::string tiny(40, 't');  // fits exactly what is left after big went to disk
    {
        // With reads of at most seven bytes, no single read shows that b is too big. Its file must
        // still hold the part whole, starting at offset 0.
        auto form = parse(filePart("a", "a", small) + filePart("b", "b", big) + filePart("c", "c", tiny) + kClose, 7,
                          limits);
        ASSERT_TRUE(form.has_value()) << form.error().message;
        const http::FormFile* a = form->firstFile("a");
        const http::FormFile* b = form->firstFile("b");
        const http::FormFile* c = form->firstFile("c");
        EXPECT_FALSE(a->onDisk());
        EXPECT_FALSE(c->onDisk());
        ASSERT_TRUE(b->onDisk());
        auto span = b->fileSpan();
        ASSERT_TRUE(span);
        EXPECT_EQ(span->offset, 0u);
        EXPECT_EQ(span->length, big.size());
        EXPECT_EQ(directoryOf(span->fd), dir.path());
        struct stat st {};
        ASSERT_EQ(::fstat(span->fd, &st), 0);
        // The mask drops the file type bits, leaving access for the owner only. A link count of 0
        // shows that the file has no name in any directory.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_EQ(b->size(), big.size());
        EXPECT_EQ(b->readAll().value(), big);
        EXPECT_EQ(c->readAll().value(), tiny);
        EXPECT_FALSE(a->fileSpan());
        EXPECT_EQ(dir.count(), 0u);  // nothing with a name, ever
        EXPECT_EQ(unnamedFilesIn(dir.path()), 1u);

        // Moving the form hands the file over; the moved-from form owns nothing.
        http::MultipartForm moved;
        {
            // One move constructs and one assigns, and source is then destroyed at the end of the
            // block. Had it kept the descriptor, the file would be closed there and the count and
            // read below would fail.
            http::MultipartForm source = std::move(*form);
            moved = std::move(source);
        }
        EXPECT_EQ(unnamedFilesIn(dir.path()), 1u);
        EXPECT_EQ(moved.firstFile("b")->readAll().value(), big);
    }
    // Destroying the form closed its descriptor, and an unnamed file vanishes with its last
    // descriptor.
    EXPECT_EQ(unnamedFilesIn(dir.path()), 0u);
    EXPECT_EQ(dir.count(), 0u);
}

TEST(MultipartSpool, DefaultBudgetBoundary) {
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    // Exactly 10 MiB, the default file budget, which still fits in memory; the extra "y" below
    // sends the part to disk.
    std::string exact(10'485'760, 'x');
    // A lone CR might be the start of a delimiter, so the parser cannot settle it at once, yet it
    // has to count as one byte of data.
    exact[5] = '\r';
    auto inMemory = parse(filePart("file", "f", exact) + kClose, 1 << 16, limits);
    ASSERT_TRUE(inMemory.has_value()) << inMemory.error().message;
    EXPECT_FALSE(inMemory->firstFile("file")->onDisk());

    auto onDisk = parse(filePart("file", "f", exact + "y") + kClose, 1 << 16, limits);
    ASSERT_TRUE(onDisk.has_value()) << onDisk.error().message;
    ASSERT_TRUE(onDisk->firstFile("file")->onDisk());
    EXPECT_EQ(onDisk->firstFile("file")->readAll().value(), exact + "y");
    EXPECT_EQ(unnamedFilesIn(dir.path()), 1u);
    EXPECT_EQ(dir.count(), 0u);
}

TEST(MultipartSpool, UsesTmpdirByDefault) {
    TempDir dir;
    const char* old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the string getenv returned. After this, old only tells
    // whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    http::MultipartLimits limits;
    limits.maxFileMemory = 4;
    {
        auto form = parse(filePart("file", "f", "12345") + kClose, 4096, limits);
        // Restored before the first ASSERT, which would leave the function on failure and let
        // later tests run with a deleted directory as TMPDIR.
        if (old) {
            ::setenv("TMPDIR", saved.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        ASSERT_TRUE(form.has_value()) << form.error().message;
        EXPECT_EQ(unnamedFilesIn(dir.path()), 1u);
        EXPECT_EQ(form->firstFile("file")->readAll().value(), "12345");
    }
    EXPECT_EQ(unnamedFilesIn(dir.path()), 0u);
    EXPECT_EQ(dir.count(), 0u);
}

TEST(MultipartSpool, FailedParseLeavesNoTemporaryFile) {
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    limits.maxFileMemory = 10;
    // With a budget of 10 bytes, these 1000 are on disk by the time any of the bodies below goes
    // wrong.
    std::string spooled = filePart("a", "a", std::string(1000, 'a'));
    // The headers of part b take 105 bytes, so a cut at 200 leaves 95 bytes of its data. That is
    // over the budget too, and two temporary files are in play when the body ends.
    std::vector<std::pair<const char*, std::string>> bodies = {
        {"truncated later", spooled + filePart("b", "b", std::string(500, 'b')).substr(0, 200)},
        {"truncated inside", spooled.substr(0, 600)},
        {"bad delimiter later", spooled + "--XyZ junk\r\n"},
    };
    for (const auto& [name, body] : bodies) {
        for (std::size_t piece : {1, 4096}) {
            auto form = parse(body, piece, limits);
            EXPECT_FALSE(form.has_value()) << name;
            // The failed result is still in scope here, so the files must have been closed by the
            // failing parse itself and not by a later destructor.
            EXPECT_EQ(dir.count(), 0u) << name;
            EXPECT_EQ(unnamedFilesIn(dir.path()), 0u) << name;
        }
    }
    FailingReader failing(spooled + filePart("b", "b", std::string(500, 'b')));
    auto form = http::parseMultipartForm(kType, failing, limits);
    ASSERT_FALSE(form.has_value());
    // The reader's own error has to come through unchanged, not replaced by a complaint about a
    // truncated body.
    EXPECT_EQ(form.error().message, "connection reset");
    EXPECT_EQ(dir.count(), 0u);
    EXPECT_EQ(unnamedFilesIn(dir.path()), 0u);
}

TEST(MultipartSpool, MissingTempDirFails) {
    http::MultipartLimits limits;
    limits.tempDir = "/nonexistent-dir-for-multipart-test";
    // Two bytes against a budget of one force the part to disk. When no file can be created there
    // the parse fails; it does not fall back to memory.
    limits.maxFileMemory = 1;
    EXPECT_FALSE(parse(filePart("file", "f", "12") + kClose, 4096, limits).has_value());
}

// Each step of spooling a part, made to fail through the Env: the parse
// fails with the step's own words and leaves no file.
TEST(MultipartSpool, FailingStepsFailTheParse) {
    struct Case {
        const char* what;
        // A pointer to member, so that the table can name which of the Env's faults to switch on.
        std::atomic<int> testsupport::FaultEnv::*step;
        int err;
        std::string message;
    };
    TempDir dir;
    const Case cases[] = {
        {"open", &testsupport::FaultEnv::unnamedFileErrno, EMFILE, "open " + dir.path() + ": too many open files"},
        {"write", &testsupport::FaultEnv::writeErrno, ENOSPC, "write uploaded file: no space left on device"},
    };
    for (const Case& c : cases) {
        // A new Env for each case, so that the fault of the previous one does not carry over. It
        // is declared before the form, which may still use it.
        testsupport::FaultEnv env;
        // The dot binds tighter than the .* operator, so this sets the member of env that c.step
        // points to.
        env.*c.step = c.err;
        http::MultipartLimits limits;
        limits.tempDir = dir.path();
        limits.maxFileMemory = 10;
        limits.env = &env;
        auto form = parse(filePart("file", "f", std::string(100, 'x')) + kClose, 7, limits);
        ASSERT_FALSE(form.has_value()) << c.what;
        EXPECT_EQ(form.error().message, c.message) << c.what;
        EXPECT_EQ(unnamedFilesIn(dir.path()), 0u) << c.what;
        EXPECT_EQ(dir.count(), 0u) << c.what;
    }
}

TEST(MultipartSpool, SpooledPartsAreReadBackThroughTheEnv) {
    TempDir dir;
    testsupport::FaultEnv env;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    limits.maxFileMemory = 10;
    limits.env = &env;
    auto form = parse(filePart("file", "f", std::string(100, 'x')) + kClose, 4096, limits);
    ASSERT_TRUE(form.has_value()) << form.error().message;
    // Set only after the parse, so that spooling succeeds and just the reading back fails. The
    // file keeps using the Env it was written through, which therefore has to outlive the form.
    env.preadErrno = EIO;
    auto back = form->firstFile("file")->readAll();
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message, "read uploaded file: input/output error");
}

// ---------------------------------------------------------------------------
// Bodies held whole: file parts are ranges of the body, never copied

// The body received into a spool the way the server receives it.
std::unique_ptr<http::BodySpool> spoolOf(const std::string& body, std::size_t memoryBudget, const std::string& dir,
                                         bool finish = true) {
    auto spool = std::make_unique<http::BodySpool>(memoryBudget, dir, body.size());
    // Each round asks the spool for room, fills as much as the body still has and commits exactly
    // that many bytes. The room may be larger than the rest of the body, hence the minimum below.
    for (std::size_t at = 0; at < body.size();) {
        auto room = spool->prepare();
        if (!room) {
            // ASSERT macros need a function that returns void, so the failure is recorded here and
            // the loop left by hand.
            ADD_FAILURE() << room.error().message;
            break;
        }
        const std::size_t n = std::min(room->size(), body.size() - at);
        std::copy_n(body.data() + at, n, room->data());
        spool->commit(n);
        at += n;
    }
    // Only a finished spool lets the parser refer to its bytes. Passing false leaves it as it is
    // while a body is still arriving.
    if (finish) {
        EXPECT_TRUE(spool->finish());
    }
    return spool;
}

struct HeldPart {
    std::string field;
    std::string data;
};

struct HeldCase {
    const char* name;
    std::size_t firstDataAt;  // where in the body the first part's data begins
    std::vector<HeldPart> files;
    std::string close;  // what ends the body
};

// The 64 KiB chunks in which the spool stages its file and the parser reads.
constexpr std::size_t kChunk = 64 * 1024;

// Repeatable data in which a misplaced byte shows. Steps of 5 through 14 characters visit each of
// them before repeating, starting "05", CR, "16", LF, "2". CR is always followed by "1", so the
// data has line break bytes and dashes but never a CRLF or a delimiter.
std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>("0123456789\r\n-X"[i * 5 % 14]);
    return s;
}

std::vector<HeldCase> heldCases() {
    // Must match what filePart writes for field "file" and filename "f", since atStart stands for
    // a body without preamble.
    const std::string header = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n";
    const std::size_t atStart = header.size();
    // Sizes are chosen against the chunk edge. Data from 500 of length kChunk - 500 ends exactly
    // on it, and with kChunk - 503 it ends three bytes before, so the CRLF and one dash of the
    // delimiter fall on one side and the rest on the other. In the last case the first part ends
    // 100 bytes short of the edge. The second part's headers then straddle it, and its data starts
    // 11 bytes beyond.
    return {
        {"OnePartAtTheStart", atStart, {{"file", "a,b\r\n1,2\r\n"}}, kClose},
        {"EmptyParts", atStart, {{"file", ""}, {"other", ""}}, kClose},
        {"CloseWithoutLineEnd", atStart, {{"file", "x"}}, "--XyZ--"},
        {"DelimiterLookalikes", 300, {{"file", trickyData()}, {"other", trickyData()}}, kClose},
        {"CrossesTheChunks", 1000, {{"file", patterned(3 * kChunk + 17)}}, kClose},
        {"StartsAtAChunkEdge", kChunk, {{"file", patterned(5000)}}, kClose},
        {"StartsJustBeforeAChunkEdge", kChunk - 1, {{"file", patterned(5000)}}, kClose},
        {"EndsAtAChunkEdge", 500, {{"file", patterned(kChunk - 500)}}, kClose},
        {"DelimiterAcrossAChunkEdge", 500, {{"file", patterned(kChunk - 503)}}, kClose},
        {"SecondPartAcrossAChunkEdge", 200, {{"file", patterned(kChunk - 300)}, {"other", patterned(1000)}}, kClose},
    };
}

struct HeldBody {
    std::string body;
    std::vector<std::size_t> offsets;  // of each file's data
};

HeldBody heldBody(const HeldCase& c) {
    HeldBody out;
    for (const auto& f : c.files) {
        const std::string part = filePart(f.field, "f", f.data);
        // What is left without the data and the CRLF that ends the part, which is the distance
        // from the delimiter to the data.
        const std::size_t headerSize = part.size() - f.data.size() - 2;
        if (out.body.empty()) {
            // A preamble moves the first part's data to where the case wants it.
            const std::size_t preamble = c.firstDataAt - headerSize;
            // The preamble ends in CRLF so that the first delimiter starts a line. For data at 300
            // and 108 bytes of headers it is 192 long: 190 letters and the line break. firstDataAt
            // must therefore equal the header size or exceed it by at least two.
            if (preamble > 0) out.body = std::string(preamble - 2, 'p') + "\r\n";
        }
        // Taken before the part is appended, while the body's size is still the position of its
        // delimiter.
        out.offsets.push_back(out.body.size() + headerSize);
        out.body += part;
    }
    out.body += c.close;
    return out;
}

class MultipartHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(MultipartHeld, FilePartsAreRangesOfTheBody) {
    const HeldCase& c = GetParam();
    const HeldBody held = heldBody(c);
    ASSERT_EQ(held.offsets.front(), c.firstDataAt);
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    // Held file parts cost no memory: a budget far below them does.
    limits.maxFileMemory = 1;
    limits.maxMemory = 16 * 1024;
    // The first budget keeps each of these bodies in memory and the second sends the longer ones
    // to disk. Short bodies fit both, so the checks below ask the spool where it is and do not
    // infer it from the budget.
    for (std::size_t budget : {std::size_t{1} << 20, std::size_t{1024}}) {
        // Declared before the form because the form's files point into the spool's memory or use
        // its descriptor.
        auto spool = spoolOf(held.body, budget, dir.path());
        http::SpoolReader reader(*spool, nullptr);
        auto form = http::parseMultipartForm(kType, reader, limits);
        ASSERT_TRUE(form.has_value()) << form.error().message;
        ASSERT_EQ(form->files().size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const http::FormFile& f = form->files()[i];
            const std::string& data = c.files[i].data;
            SCOPED_TRACE(std::string(c.files[i].field) + (spool->onDisk() ? " on disk" : " in memory"));
            EXPECT_EQ(f.size(), data.size());
            EXPECT_EQ(f.readAll().value(), data);
            EXPECT_EQ(f.onDisk(), spool->onDisk());
            if (spool->onDisk()) {
                auto span = f.fileSpan();
                ASSERT_TRUE(span);
                // The same descriptor, with the offset at which the data lies in the body, shows
                // that the part was not written a second time.
                EXPECT_EQ(span->fd, spool->fd());
                EXPECT_EQ(span->offset, held.offsets[i]);
                EXPECT_EQ(span->length, data.size());
            } else if (!data.empty()) {
                // Equal addresses prove that the contents are a view into the spool and not a
                // copy. Empty parts are left out, since an empty view need not point anywhere in
                // particular.
                EXPECT_EQ(f.contents().data(), spool->memory().data() + held.offsets[i]);
            }
        }
        // The body's own file and nothing more.
        EXPECT_EQ(unnamedFilesIn(dir.path()), spool->onDisk() ? 1u : 0u);
        EXPECT_EQ(dir.count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MultipartHeld, testing::ValuesIn(heldCases()),
                         [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST(MultipartHeld, UnfinishedOrFailedBodiesAreNotReferredTo) {
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    limits.maxFileMemory = 10;
    const std::string data = patterned(5000);
    const std::string body = filePart("file", "f", data) + kClose;

    // Still receiving: the parts are copied as from a stream.
    auto receiving = spoolOf(body, 1024, dir.path(), false);
    ASSERT_FALSE(receiving->finished());
    http::SpoolReader reader(*receiving, nullptr);
    // A null result tells the parser that it may not refer to these bytes, so it has to copy the
    // parts.
    EXPECT_EQ(reader.held(), nullptr);
    {
        auto form = http::parseMultipartForm(kType, reader, limits);
        ASSERT_TRUE(form.has_value()) << form.error().message;
        auto span = form->firstFile("file")->fileSpan();
        ASSERT_TRUE(span);
        EXPECT_NE(span->fd, receiving->fd());
        EXPECT_EQ(form->firstFile("file")->readAll().value(), data);
        // One file belongs to the spool and one to the form, as the 5000 bytes exceed both
        // budgets. The form's own goes when the block ends.
        EXPECT_EQ(unnamedFilesIn(dir.path()), 2u);
    }
    EXPECT_EQ(unnamedFilesIn(dir.path()), 1u);

    // A body whose receiving failed fails the form with that reason.
    const util::Error reset{"connection reset"};
    // This spool is finished although its body is cut short, so only the error handed to the
    // reader tells that receiving failed. It has to win over the parser's own view of a truncated
    // body.
    auto cut = spoolOf(body.substr(0, 3000), 1024, dir.path());
    http::SpoolReader failing(*cut, &reset);
    auto form = http::parseMultipartForm(kType, failing, limits);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().message, "connection reset");
}

// A form can own open descriptors, and a copy would leave two owners closing the same one. Moving
// must not throw.
static_assert(!std::is_copy_constructible_v<http::MultipartForm>);
static_assert(std::is_nothrow_move_constructible_v<http::MultipartForm>);

// ---------------------------------------------------------------------------
// Limits

std::string manyValueParts(std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += valuePart("v", "x");
    return body + kClose;
}

TEST(MultipartLimits, PartCount) {
    auto ok = parse(manyValueParts(1000));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // Each part keeps its own entry even though all of them use the same field name.
    EXPECT_EQ(ok->values().size(), 1000u);
    EXPECT_FALSE(parse(manyValueParts(1001)).has_value());
}

// Each line ends in CRLF, as the extraHeaders argument of filePart requires.
std::string headerLines(std::size_t n) {
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "X-H: v\r\n";
    return h;
}

TEST(MultipartLimits, HeaderLines) {
    // A file part has a disposition and a content type line besides these.
    EXPECT_TRUE(parse(filePart("file", "f", "d", headerLines(9998)) + kClose).has_value());
    // 9998 lines and the part's own two make 10000, which still passes; one more is too many.
    EXPECT_FALSE(parse(filePart("file", "f", "d", headerLines(9999)) + kClose).has_value());

    // A value part adds just its disposition line, so this is 10000 lines. Two such parts in one
    // body pass, because value parts do not share an allowance the way file parts do.
    std::string valueWith9999 = "--XyZ\r\nContent-Disposition: form-data; name=v\r\n" + headerLines(9999) + "\r\nx\r\n";
    EXPECT_TRUE(parse(valueWith9999 + valueWith9999 + kClose).has_value());
    EXPECT_FALSE(
        parse("--XyZ\r\nContent-Disposition: form-data; name=v\r\n" + headerLines(10000) + "\r\nx\r\n" + kClose)
            .has_value());

    // File parts share one allowance.
    EXPECT_TRUE(
        parse(filePart("a", "f", "d", headerLines(4998)) + filePart("b", "f", "d", headerLines(4998)) + kClose)
            .has_value());
    // 4998 + 2 lines twice make 10000 for the two files together, and the extra line in the second
    // part breaks the shared limit although each part alone is far below it.
    EXPECT_FALSE(
        parse(filePart("a", "f", "d", headerLines(4998)) + filePart("b", "f", "d", headerLines(4999)) + kClose)
            .has_value());
}

TEST(MultipartLimits, MemoryBudget) {
    // One value part filling the budget exactly: overhead, header bytes, value.
    const std::string header = "Content-Disposition: form-data; name=v";
    // 20 MiB less 400 of overhead and 38 header bytes leaves 20971082 for the value. The header's
    // line ends are not charged, and one byte more fails.
    const std::size_t room = 20'971'520 - 400 - header.size();
    auto body = [&](std::size_t valueSize) {
        return "--XyZ\r\n" + header + "\r\n\r\n" + std::string(valueSize, 'v') + "\r\n" + kClose;
    };
    auto ok = parse(body(room), 1 << 16);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->value("v")->size(), room);
    EXPECT_FALSE(parse(body(room + 1), 1 << 16).has_value());
}

TEST(MultipartLimits, FilesInMemoryCountButSpooledOnesDoNot) {
    TempDir dir;
    http::MultipartLimits limits;
    limits.tempDir = dir.path();
    limits.maxFileMemory = 1000;
    limits.maxMemory = 3000;
    // Without the overhead, only data and header bytes count. The value and the 900-byte file make
    // 2900, and their header lines of 40, 57 and 38 bytes bring the total to 3035, just over the
    // limit of 3000.
    limits.partOverhead = 0;
    const std::string values = valuePart("v", std::string(2000, 'v'));
    // 900 bytes fit the file budget, so they stay in memory and break the total.
    EXPECT_FALSE(parse(values + filePart("file", "f", std::string(900, 'f')) + kClose, 4096, limits).has_value());
    EXPECT_EQ(dir.count(), 0u);
    // 1500 bytes go to disk and leave the total alone.
    auto ok = parse(values + filePart("file", "f", std::string(1500, 'f')) + kClose, 4096, limits);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_TRUE(ok->firstFile("file")->onDisk());
}

TEST(MultipartLimits, HugeHeaderLineFailsWithinBudget) {
    http::MultipartLimits limits;
    limits.maxMemory = 1000;
    // Apart from its length the header is valid. Its 5000 bytes take more than one read of 4096,
    // so the budget has to stop a line that is still growing as well as finished ones.
    std::string body = "--XyZ\r\nX-Long: " + std::string(5000, 'h') + "\r\n\r\nx\r\n" + kClose;
    EXPECT_FALSE(parse(body, 4096, limits).has_value());
}

}  // namespace
