#include "sync/listed_entries.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void ListedEntries::add(const RemoteEntry& entry) {
    const size_t length = entry.name.size();
    if (length > blockSize) throw std::length_error("A listed name is longer than a block of names");
    // A full (or fitted) last block takes nothing more, not even an empty name.
    if (usedInLastBlock_ + length > blockSize || usedInLastBlock_ == blockSize) {
        // Offsets are 32 bits: 4096 blocks of 1 MiB, far above the listings' cap.
        if (blocks_.size() >= (uint64_t{1} << 32) / blockSize)
            throw std::length_error("The listed names are longer than 4 GiB");
        // Not zeroed: pages of a block that names never reach stay unused.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
        usedInLastBlock_ = 0;
    }
    std::memcpy(blocks_.back().get() + usedInLastBlock_, entry.name.data(), length);
    const auto at = static_cast<uint32_t>((blocks_.size() - 1) * blockSize + usedInLastBlock_);
    usedInLastBlock_ += static_cast<uint32_t>(length);
    stored_.push_back(Stored{entry.unique, entry.size, entry.modified, at, static_cast<uint32_t>(length),
                             entry.precision, entry.kind, entry.hasTime});
}

std::string_view ListedEntries::nameOf(const Stored& stored) const {
    return {blocks_[stored.nameAt / blockSize].get() + stored.nameAt % blockSize, stored.nameLength};
}

void ListedEntries::sortByName() {
    std::stable_sort(stored_.begin(), stored_.end(),
                     [this](const Stored& a, const Stored& b) { return nameOf(a) < nameOf(b); });
    stored_.shrink_to_fit();
    // The listing is complete: its last block keeps only the names it holds,
    // so a run over thousands of small folders holds no megabyte for each.
    // A name added later starts a block of its own.
    if (!blocks_.empty() && usedInLastBlock_ < blockSize) {
        auto fitted = std::make_unique_for_overwrite<char[]>(std::max<uint32_t>(usedInLastBlock_, 1));
        std::memcpy(fitted.get(), blocks_.back().get(), usedInLastBlock_);
        blocks_.back() = std::move(fitted);
        usedInLastBlock_ = blockSize;
    }
}

size_t ListedEntries::lowerBound(std::string_view name) const {
    const auto found = std::lower_bound(stored_.begin(), stored_.end(), name,
                                        [this](const Stored& stored, std::string_view n) { return nameOf(stored) < n; });
    return static_cast<size_t>(found - stored_.begin());
}

std::optional<ListedEntries::Entry> ListedEntries::find(std::string_view name) const {
    const size_t found = lowerBound(name);
    if (found == stored_.size() || nameOf(stored_[found]) != name) return std::nullopt;
    return (*this)[found];
}

ListedEntries::Entry ListedEntries::operator[](size_t index) const {
    const Stored& stored = stored_[index];
    return Entry{nameOf(stored), stored.kind, stored.size, stored.hasTime, stored.modified, stored.precision,
                 stored.unique};
}
