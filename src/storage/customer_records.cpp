#include "storage/customer_records.h"

#include <algorithm>
#include <new>

#include "models/customer_json.h"
#include "util/huge_pages.h"

namespace storage {

StoredCustomer::StoredCustomer() : record_(new models::Customer()) {}

StoredCustomer::StoredCustomer(models::Customer record) : record_(new models::Customer(std::move(record))) {}

StoredCustomer::StoredCustomer(std::shared_ptr<const std::string> text, std::string_view element)
    : text_(std::move(text)), element_(element) {
    if (!text_) {
        text_ = std::make_shared<const std::string>(element);
        element_ = *text_;
    }
    ends_ = models::ElementValueEnds::of(element_);
}

StoredCustomer::~StoredCustomer() {
    delete record_.load(std::memory_order_relaxed);
    delete compact_.load(std::memory_order_relaxed);
}

const models::Customer& StoredCustomer::decode() const {
    if (const models::Customer* made = record_.load(std::memory_order_acquire)) return *made;
    auto record = std::make_unique<const models::Customer>(decodeElement());
    // Two readers may decode it at once; the first one kept is the one used.
    const models::Customer* expected = nullptr;
    if (record_.compare_exchange_strong(expected, record.get(), std::memory_order_acq_rel)) return *record.release();
    return *expected;
}

const models::Customer& StoredCustomer::customerUnkept(models::Customer& scratch) const {
    if (const models::Customer* made = held()) return *made;
    scratch = decodeElement();
    return scratch;
}

models::Customer StoredCustomer::decodeElement() const {
    // Every element an entry is made for was written by the encoder or
    // accepted by the decoder, so it decodes; were it ever not to, it reads
    // as an empty record.
    auto decoded = models::decodeCustomerElement(element_);
    return decoded ? std::move(*decoded) : models::Customer{};
}

std::string_view StoredCustomer::id() const {
    if (record_.load(std::memory_order_acquire) == nullptr) {
        if (const std::optional<std::string_view> id = ends_.plainId(element_)) return *id;
        // An element too long for kept ends is read again.
        models::ElementTexts texts;
        if (!ends_.known() && textsInPlace(texts) && !texts.id.escaped) return texts.id.contents;
    }
    return customer().ID;
}

const std::string* StoredCustomer::compact() const {
    if (const std::string* made = compact_.load(std::memory_order_acquire)) return made;
    auto text = std::make_unique<std::string>();
    if (const models::Customer* record = record_.load(std::memory_order_acquire)) {
        if (!models::appendCustomerCompact(*text, *record)) return nullptr;
    } else {
        // The record is decoded for this once and not kept: a reply needs
        // only its text.
        auto decoded = models::decodeCustomerElement(element_);
        if (!decoded || !models::appendCustomerCompact(*text, *decoded)) return nullptr;
    }
    // Two replies may make it at once; the first one kept is the one used.
    const std::string* expected = nullptr;
    if (compact_.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel)) return text.release();
    return expected;
}

namespace {

// The entries made for the elements of one file's text, in one array,
// with the text they view.
class ElementBlock {
public:
    ElementBlock(std::shared_ptr<const std::string> text, std::size_t capacity)
        : text_(std::move(text)),
          // Raw room: the entries are made one by one as the reader finds
          // them, and the pages past the last one made are never touched.
          entries_(static_cast<StoredCustomer*>(::operator new(capacity * sizeof(StoredCustomer)))),
          capacity_(capacity) {
        util::adviseHugePages(entries_, capacity * sizeof(StoredCustomer));
    }
    ElementBlock(const ElementBlock&) = delete;
    ElementBlock& operator=(const ElementBlock&) = delete;
    ~ElementBlock() {
        for (std::size_t i = 0; i < size_; ++i) entries_[i].~StoredCustomer();
        ::operator delete(entries_);
    }

    bool full() const { return size_ == capacity_; }
    // The next entry; the block must not be full.
    StoredCustomer* add(std::string_view element, models::ElementValueEnds ends) {
        return new (entries_ + size_++) StoredCustomer(StoredCustomer::Unowned{}, element, ends);
    }
    void clear() {
        while (size_ > 0) entries_[--size_].~StoredCustomer();
    }

private:
    std::shared_ptr<const std::string> text_;
    StoredCustomer* entries_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// The size of the shortest element the store writes: the empty record's.
std::size_t shortestElement() {
    static const std::size_t shortest = [] {
        std::string element;
        const bool written = models::appendCustomerIndented(element, models::Customer{}).has_value();
        return written ? element.size() : std::size_t{16};
    }();
    return shortest;
}

// Makes the entries while the decoder reads, checking each record's
// element against the text as it goes: while the text is the store's
// layout, entries are views into it.
class Loader final : public models::CustomerFileVisitor {
public:
    explicit Loader(std::shared_ptr<const std::string> content) : text_(*content) {
        // No more elements of the layout fit in the text than this.
        const std::size_t most = text_.size() / shortestElement() + 1;
        block_ = std::make_shared<ElementBlock>(std::move(content), most);
        entries_.reserve(most);
        util::adviseHugePages(entries_.data(), most * sizeof(StoredCustomerPtr));
        restart();
    }

    void record(const models::Customer& c) override {
        if (layout_) {
            element_.clear();
            layout_ = !closed_ && !block_->full() && models::appendCustomerIndented(element_, c, ends_).has_value() &&
                      text_.substr(at_, element_.size()) == element_;
        }
        if (!layout_) {
            entries_.push_back(std::make_shared<const StoredCustomer>(c));
            return;
        }
        const std::string_view element = text_.substr(at_, element_.size());
        at_ += element_.size();
        const std::string_view rest = text_.substr(at_);
        if (rest.starts_with(models::kFileSeparator)) {
            at_ += models::kFileSeparator.size();
        } else if (rest.starts_with(models::kFileClose)) {
            at_ += models::kFileClose.size();
            closed_ = true;
        } else {
            layout_ = false;
        }
        // Shares the block's ownership: no heap block of its own.
        entries_.emplace_back(block_, block_->add(element, ends_));
    }

    void restart() override {
        entries_.clear();
        block_->clear();
        layout_ = text_.starts_with(models::kFileOpen);
        closed_ = false;
        at_ = models::kFileOpen.size();
    }

    LoadedRecords finish() {
        LoadedRecords loaded;
        loaded.layoutKnown = entries_.empty() ? text_ == models::kFileEmpty : layout_ && closed_ && at_ == text_.size();
        loaded.entries = std::move(entries_);
        return loaded;
    }

private:
    std::string_view text_;
    std::shared_ptr<ElementBlock> block_;  // holds the text
    std::vector<StoredCustomerPtr> entries_;
    std::string element_;  // the record's element as the store writes it; reused
    models::ElementValueEnds ends_;  // where its values lie
    bool layout_ = false;  // the text so far is the store's layout
    bool closed_ = false;  // the last element so far was followed by kFileClose
    std::size_t at_ = 0;   // where the next element would begin
};

}  // namespace

util::Result<LoadedRecords> loadRecords(std::shared_ptr<const std::string> content) {
    Loader loader(content);
    if (auto st = models::visitCustomerFile(*content, loader); !st) return std::unexpected(st.error());
    return loader.finish();
}

util::Result<StoredCustomerPtr> makeStoredCustomer(const models::Customer& record) {
    std::string element;
    models::ElementValueEnds ends;
    if (auto st = models::appendCustomerIndented(element, record, ends); !st) return std::unexpected(st.error());
    auto text = std::make_shared<const std::string>(std::move(element));
    const std::string_view view = *text;
    return std::make_shared<const StoredCustomer>(std::move(text), view, ends);
}

util::Result<StoredCustomerPtr> ElementWriter::make(const models::Customer& record) {
    element_.clear();
    models::ElementValueEnds ends;
    if (auto st = models::appendCustomerIndented(element_, record, ends); !st) return std::unexpected(st.error());
    if (!block_ || block_->capacity() - block_->size() < element_.size()) {
        block_ = std::make_shared<std::string>();
        block_->reserve(std::max(kBlockSize, element_.size()));
    }
    const std::size_t at = block_->size();
    block_->append(element_);
    return std::make_shared<const StoredCustomer>(block_, std::string_view(block_->data() + at, element_.size()), ends);
}

}  // namespace storage
