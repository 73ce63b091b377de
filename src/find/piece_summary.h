#pragma once
// Coarse summaries of which three-byte pieces of folded text a run of
// records holds, so that a search for a term that cannot occur costs in
// proportion to the term rather than to the records. Each piece's hash
// falls in one of about a million buckets; a segment keeps a small filter
// of the buckets its records fill, and a snapshot counts for each bucket
// the segments that fill it. A term with a piece in a bucket no segment
// fills is found nowhere; a segment whose filter misses a piece of a term
// holds no record with that term. Both only ever rule records out: the
// records that pass are still read in full.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace find {

inline constexpr unsigned kBucketBits = 20;
inline constexpr std::uint32_t kBucketCount = std::uint32_t{1} << kBucketBits;

// The bucket of a piece's hash (its top bits, which the per-block filters
// use least).
inline std::uint32_t pieceBucket(std::uint64_t pieceHash) {
    return static_cast<std::uint32_t>(pieceHash >> (64 - kBucketBits));
}

// Collects the distinct buckets of the pieces added to it. Not thread-safe;
// holds 128 KiB of marks, so one is kept per thread (see local()).
class BucketCollector {
public:
    BucketCollector();
    // This thread's collector, empty.
    static BucketCollector& local();

    void add(std::uint64_t pieceHash) {
        const std::uint32_t b = pieceBucket(pieceHash);
        std::uint64_t& word = marks_[b / 64];
        const std::uint64_t bit = std::uint64_t{1} << (b % 64);
        if (word & bit) return;
        word |= bit;
        found_.push_back(b);
    }
    // The distinct buckets added since the last take, in the order first
    // added; the collector is empty again afterwards.
    std::vector<std::uint32_t> take();

private:
    std::vector<std::uint64_t> marks_;
    std::vector<std::uint32_t> found_;
};

// A Bloom filter of a set of buckets, about eight bits per bucket with two
// probes (roughly one bucket in twenty not in the set passes). Immutable.
class BucketFilter {
public:
    // Holds no bucket.
    BucketFilter() = default;
    explicit BucketFilter(const std::vector<std::uint32_t>& buckets);

    // False when the bucket is certainly not in the set.
    bool mayHold(std::uint32_t bucket) const {
        if (bits_.empty()) return false;
        const std::uint64_t x = bucket * 0x9E3779B97F4A7C15ULL;
        const std::uint64_t a = (x >> 40) & mask_, b = (x >> 10) & mask_;
        return (bits_[a / 64] >> (a % 64) & 1) && (bits_[b / 64] >> (b % 64) & 1);
    }
    std::size_t memoryBytes() const { return sizeof(*this) + bits_.capacity() * sizeof(std::uint64_t); }

private:
    std::vector<std::uint64_t> bits_;
    std::uint64_t mask_ = 0;
};

// For each bucket, how many segments of a snapshot fill it. Copies share
// their storage in chunks until one of them changes a chunk, so the counts
// of the next snapshot are made from the last one's at the cost of the
// chunks the change touches.
//
// Thread-safety: const members may be called from any thread; add() and
// replace() only by the owner while no other thread reads this object
// (copies made from it, and the objects it was copied from, are unaffected). A count that reaches its limit stays there (the bucket
// is then taken as filled for good).
class BucketCounts {
public:
    // Every count zero.
    BucketCounts();

    bool filled(std::uint32_t bucket) const { return (*chunks_[bucket >> kChunkBits])[bucket & kChunkMask] != 0; }
    // Adds one for each of the buckets.
    void add(const std::vector<std::uint32_t>& buckets);
    // Takes one away for each of `left` and adds one for each of `came`,
    // touching only the counts that change in all (segments remade after
    // an edit mostly fill the buckets the ones they replace filled). Each
    // bucket of `left` must have been added before.
    void replace(std::vector<std::uint32_t> left, std::vector<std::uint32_t> came);
    // Bytes of the chunks that are not the shared chunk of zeros.
    std::size_t memoryBytes() const;

private:
    static constexpr unsigned kChunkBits = 12;
    static constexpr std::uint32_t kChunkMask = (std::uint32_t{1} << kChunkBits) - 1;
    using Chunk = std::array<std::uint16_t, std::size_t{1} << kChunkBits>;
    static const std::shared_ptr<Chunk>& zeros();
    void change(std::uint32_t bucket, int by);

    std::vector<std::shared_ptr<Chunk>> chunks_;
};

}  // namespace find
