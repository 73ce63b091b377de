/*
 * Finds the position of the first record with a given identifier through an open-addressed hash
 * table that stores positions, not identifiers. Lookups therefore need the same entries, in the
 * same order, that the index was built from. Building and extending both insert in ascending
 * position, which is what makes the first of several duplicates win.
 */
#include "storage/id_index.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "util/huge_pages.h"

namespace storage {

namespace {

std::size_t hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Taken from the high half of the hash, since the low bits already chose the slot; a match still
// needs the identifiers compared.
std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

}  // namespace

IdIndex IdIndex::of(const std::vector<StoredCustomerPtr>& entries) {
    IdIndex index;
    index.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index.insert(entries, i);
    return index;
}

std::optional<std::size_t> IdIndex::find(const std::vector<StoredCustomerPtr>& entries, std::string_view id) const {
    // Without slots the mask would wrap around and the probe would read out of bounds.
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = hashOf(id);
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const Slot& slot = slots_[s];
        // Positions are stored plus one, so 0 marks a free slot, where insert would have put this
        // identifier.
        if (slot.position == 0) return std::nullopt;
        if (slot.hash == tag && entries[slot.position - 1]->id() == id) return slot.position - 1;
    }
}

void IdIndex::addFrom(const std::vector<StoredCustomerPtr>& entries, std::size_t from) {
    // The same bound as in resize: 32 slots take 15 entries, and a 16th (34 > 32) rebuilds from
    // all entries, not just those after `from`.
    if ((entries.size() + 1) * 2 > slots_.size()) {
        *this = of(entries);
        return;
    }
    for (std::size_t i = from; i < entries.size(); ++i) insert(entries, i);
}

// At most half the slots are used, so probes stay short and one is always free.
void IdIndex::resize(std::size_t count) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, count * 2 + 2));
    std::vector<Slot> slots;
    slots.reserve(size);
    // Advised between reserve and resize, before the slots are first written.
    util::adviseHugePages(slots.data(), size * sizeof(Slot));
    slots.resize(size);
    slots_ = std::move(slots);
    used_ = 0;
}

void IdIndex::insert(const std::vector<StoredCustomerPtr>& entries, std::size_t position) {
    const std::string_view id = entries[position]->id();
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = hashOf(id);
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        Slot& slot = slots_[s];
        if (slot.position == 0) {
            slot.position = static_cast<std::uint32_t>(position + 1);
            slot.hash = tag;
            ++used_;
            return;
        }
        if (slot.hash == tag && entries[slot.position - 1]->id() == id) return;  // the first one stays
    }
}

}  // namespace storage
