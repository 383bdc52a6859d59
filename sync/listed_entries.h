// The entries of one server folder's listing, held compactly: a folder may
// list millions of files, and each entry's fixed part sits in a deque while
// all names share large blocks of text, rather than one allocation each.
#pragma once

#include "sync/remote_entry.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class ListedEntries {
public:
    // One entry as the engine reads it; its name lives as long as the list.
    struct Entry {
        std::string_view name;
        RemoteEntry::Kind kind = RemoteEntry::Kind::File;
        int64_t size = -1;
        bool hasTime = false;
        int64_t modified = 0;
        int32_t precision = 1;
        uint64_t unique = 0;
    };

    void add(const RemoteEntry& entry);
    // Orders the entries by name, keeping the listing's order among equal names.
    void sortByName();
    // The first entry of that name, once sorted.
    std::optional<Entry> find(std::string_view name) const;
    // The index of the first entry whose name is not below name, once
    // sorted: the names that begin with a prefix follow it.
    size_t lowerBound(std::string_view name) const;

    size_t size() const { return stored_.size(); }
    Entry operator[](size_t index) const;

    class Iterator {
    public:
        Iterator(const ListedEntries& list, size_t index) : list_(&list), index_(index) {}
        Entry operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return index_ != other.index_; }

    private:
        const ListedEntries* list_;
        size_t index_;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, stored_.size()); }

private:
    struct Stored {
        uint64_t unique;
        int64_t size;
        int64_t modified;
        uint32_t nameAt;  // block index times blockSize, plus the offset in the block
        uint32_t nameLength;
        int32_t precision;
        RemoteEntry::Kind kind;
        bool hasTime;
    };
    static constexpr uint32_t blockSize = 1u << 20;  // a name is at most 64 KiB: it always fits in a block

    std::string_view nameOf(const Stored& stored) const;

    std::deque<Stored> stored_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    uint32_t usedInLastBlock_ = blockSize;
};
