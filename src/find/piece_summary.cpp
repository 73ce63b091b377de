/*
 * Keeps sets of numbered buckets in two forms: a bit filter built once from a list, and 16-bit
 * counts that can be changed later. The counts lie in chunks that copies share until one of them
 * writes. A collector per thread gathers bucket numbers and hands them over as a plain list.
 */
#include "find/piece_summary.h"

#include <algorithm>
#include <limits>

namespace find {

BucketCollector::BucketCollector() : marks_(kBucketCount / 64, 0) {}

BucketCollector& BucketCollector::local() {
    thread_local BucketCollector collector;
    return collector;
}

std::vector<std::uint32_t> BucketCollector::take() {
    // Clears just the words that were marked, so the cost follows the buckets found and not
    // kBucketCount.
    for (std::uint32_t b : found_) marks_[b / 64] = 0;
    std::vector<std::uint32_t> found;
    found.swap(found_);
    return found;
}

BucketFilter::BucketFilter(const std::vector<std::uint32_t>& buckets) {
    if (buckets.empty()) return;
    // A power of two, so that mask_ can replace a division, with at least 8 bits per bucket: 100
    // buckets need 800 and get 1024.
    std::size_t bits = 512;
    while (bits < buckets.size() * 8) bits *= 2;
    bits_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (std::uint32_t bucket : buckets) {
        const std::uint64_t x = bucket * 0x9E3779B97F4A7C15ULL;
        const std::uint64_t a = (x >> 40) & mask_, b = (x >> 10) & mask_;
        bits_[a / 64] |= std::uint64_t{1} << (a % 64);
        bits_[b / 64] |= std::uint64_t{1} << (b % 64);
    }
}

const std::shared_ptr<BucketCounts::Chunk>& BucketCounts::zeros() {
    static const std::shared_ptr<Chunk> chunk = std::make_shared<Chunk>();
    return chunk;
}

BucketCounts::BucketCounts() : chunks_(kBucketCount >> kChunkBits, zeros()) {}

void BucketCounts::change(std::uint32_t bucket, int by) {
    constexpr int kLimit = std::numeric_limits<std::uint16_t>::max();
    std::shared_ptr<Chunk>& chunk = chunks_[bucket >> kChunkBits];
    // Shared with another snapshot's counts (or the zeros): copied first.
    // Only this object can hand out new references to its chunks, so a
    // chunk held here alone stays so while it is written.
    if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
    std::uint16_t& count = (*chunk)[bucket & kChunkMask];
    // A full count stays full, even on removal, because how far it went past the limit is unknown.
    // Below that, by must not take a count under zero, or the cast would wrap.
    if (count == kLimit) return;
    count = static_cast<std::uint16_t>(std::min(count + by, kLimit));
}

void BucketCounts::add(const std::vector<std::uint32_t>& buckets) {
    for (std::uint32_t bucket : buckets) change(bucket, 1);
}

void BucketCounts::replace(std::vector<std::uint32_t> left, std::vector<std::uint32_t> came) {
    std::sort(left.begin(), left.end());
    std::sort(came.begin(), came.end());
    std::size_t i = 0, j = 0;
    // Merges the sorted lists and applies net changes: {3, 3, 5} replaced by {3, 7} lowers 3 and 5
    // by one and raises 7. Buckets that cancel out leave their chunk shared.
    while (i < left.size() || j < came.size()) {
        const std::uint32_t bucket = j == came.size() || (i < left.size() && left[i] < came[j]) ? left[i] : came[j];
        int by = 0;
        for (; i < left.size() && left[i] == bucket; ++i) --by;
        for (; j < came.size() && came[j] == bucket; ++j) ++by;
        if (by != 0) change(bucket, by);
    }
}

std::size_t BucketCounts::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + chunks_.capacity() * sizeof(chunks_[0]);
    for (const auto& chunk : chunks_) {
        if (chunk != zeros()) bytes += sizeof(Chunk) + 16;
    }
    return bytes;
}

}  // namespace find
