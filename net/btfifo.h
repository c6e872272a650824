// BtFifo: a first-in first-out byte queue made of 64 KiB segments.
//
// Invariants:
//   Bytes run from head at read_offset through every following segment to tail
//   before write_offset; every segment strictly between head and tail is full.
//   There is always at least one segment; when the queue empties, the single
//   remaining segment is reused with both offsets back at 0.
//
// A segment is freed as soon as its last byte has been removed, so the memory
// held is about size() rounded up to whole segments. Not copyable. One thread
// at a time.
#ifndef KVRN_NET_BTFIFO_H
#define KVRN_NET_BTFIFO_H

#include <cstddef>
#include <cstdint>

class BtFifo {
  public:
    static constexpr uint32_t kSegmentSize = 65536;

    struct Impl;
    struct Segment;

    // A position in the queue: a segment and an offset in it. Valid until the
    // queue is next changed.
    class const_iterator {
      public:
        const_iterator() = default;
        const_iterator(const Segment* segment, uint32_t offset)
            : _segment(segment), _offset(offset) {}
        const Segment* segment() const { return _segment; }
        uint32_t offset() const { return _offset; }
        bool operator==(const const_iterator& o) const {
            return _segment == o._segment && _offset == o._offset;
        }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

      private:
        const Segment* _segment = nullptr;
        uint32_t _offset = 0;
    };

    BtFifo();
    ~BtFifo();
    BtFifo(const BtFifo&) = delete;
    BtFifo& operator=(const BtFifo&) = delete;

    // Appends n bytes (data may be null only when n is 0).
    void put(const void* data, size_t n);
    size_t size() const;
    bool empty() const { return size() == 0; }

    const_iterator begin() const;
    const_iterator end() const;
    // The byte at `at`; *contiguous receives how many bytes follow contiguously
    // from there (to write_offset in tail, else to the end of the segment).
    const unsigned char* dataAt(const_iterator at, unsigned* contiguous) const;

    // Removes the first n bytes. REQUIRES: n <= size().
    void discard(size_t n);
    // Copies the first n bytes to out and removes them. REQUIRES: n <= size().
    void get(void* out, size_t n);
    // Removes everything, keeping one empty segment.
    void clear();

    // Number of segments held (at least 1).
    size_t segmentCount() const;

    // Same bytes in the same order, however segmented.
    bool operator==(const BtFifo& other) const;
    bool operator!=(const BtFifo& other) const { return !(*this == other); }

  private:
    Impl* _impl;
};

#endif  // KVRN_NET_BTFIFO_H
