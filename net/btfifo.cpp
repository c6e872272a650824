/*
 * Stores queued bytes in a singly linked chain that put extends at the tail and discard shortens
 * at the head. Reading goes through dataAt, which exposes one unbroken run at a time; get copies
 * such a run and discards it until enough is delivered, and clear discards everything. The state
 * sits in Impl, whose offsets and byte count must move together.
 */
#include "net/btfifo.h"

#include <cassert>
#include <cstring>

struct BtFifo::Segment {
    Segment* next = nullptr;
    unsigned char data[kSegmentSize];
};

// read_offset applies to head and write_offset to tail; with one segment both index the same
// array. size is kept apart so that counting bytes needs no walk of the chain.
struct BtFifo::Impl {
    Segment* head;
    Segment* tail;
    uint32_t read_offset = 0;
    uint32_t write_offset = 0;
    uint64_t size = 0;
};

BtFifo::BtFifo() : _impl(new Impl) {
    Segment* s = new Segment;
    _impl->head = s;
    _impl->tail = s;
}

BtFifo::~BtFifo() {
    Segment* s = _impl->head;
    while (s) {
        Segment* next = s->next;
        delete s;
        s = next;
    }
    delete _impl;
}

void BtFifo::put(const void* data, size_t n) {
    Impl& q = *_impl;
    q.size += n;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // A full tail gets a successor when another byte has to be stored, not before: a put of
        // exactly 65536 bytes into a new queue leaves one segment with write_offset at 65536.
        // 70000 bytes are copied as 65536, then 4464.
        if (q.write_offset == kSegmentSize) {
            Segment* s = new Segment;
            q.tail->next = s;
            q.tail = s;
            q.write_offset = 0;
        }
        size_t room = kSegmentSize - q.write_offset;
        size_t take = n < room ? n : room;
        std::memcpy(q.tail->data + q.write_offset, in, take);
        q.write_offset += static_cast<uint32_t>(take);
        in += take;
        n -= take;
    }
}

size_t BtFifo::size() const {
    return static_cast<size_t>(_impl->size);
}

BtFifo::const_iterator BtFifo::begin() const {
    return const_iterator(_impl->head, _impl->read_offset);
}

BtFifo::const_iterator BtFifo::end() const {
    return const_iterator(_impl->tail, _impl->write_offset);
}

const unsigned char* BtFifo::dataAt(const_iterator at, unsigned* contiguous) const {
    uint32_t limit = at.segment() == _impl->tail ? _impl->write_offset : kSegmentSize;
    if (contiguous)
        *contiguous = limit - at.offset();
    return at.segment()->data + at.offset();
}

void BtFifo::discard(size_t n) {
    Impl& q = *_impl;
    assert(n <= q.size);
    // With assert compiled out, the clamp keeps size from wrapping below zero and the loop from
    // running on with nothing left to take.
    if (n > q.size)
        n = static_cast<size_t>(q.size);
    q.size -= n;
    while (n > 0) {
        uint32_t limit = q.head == q.tail ? q.write_offset : kSegmentSize;
        size_t available = limit - q.read_offset;
        size_t take = n < available ? n : available;
        q.read_offset += static_cast<uint32_t>(take);
        n -= take;
        if (q.head != q.tail && q.read_offset == kSegmentSize) {
            Segment* old = q.head;
            q.head = old->next;
            delete old;
            q.read_offset = 0;
        }
    }
    // Restarting at 0 makes the whole last segment usable again instead of just the part after
    // write_offset.
    if (q.head == q.tail && q.read_offset == q.write_offset) {
        q.read_offset = 0;
        q.write_offset = 0;
    }
}

void BtFifo::get(void* out, size_t n) {
    unsigned char* o = static_cast<unsigned char*>(out);
    assert(n <= size());
    if (n > size())
        n = size();
    while (n > 0) {
        unsigned contiguous = 0;
        const unsigned char* p = dataAt(begin(), &contiguous);
        size_t take = n < contiguous ? n : contiguous;
        std::memcpy(o, p, take);
        // Must follow the copy, since it may free the segment p points into.
        discard(take);
        o += take;
        n -= take;
    }
}

void BtFifo::clear() {
    discard(size());
}

size_t BtFifo::segmentCount() const {
    size_t count = 0;
    for (const Segment* s = _impl->head; s; s = s->next)
        ++count;
    return count;
}

bool BtFifo::operator==(const BtFifo& other) const {
    if (size() != other.size())
        return false;
    const Segment* sa = _impl->head;
    uint32_t oa = _impl->read_offset;
    const Segment* sb = other._impl->head;
    uint32_t ob = other._impl->read_offset;
    size_t left = size();
    // Each pass compares the longest run unbroken on both sides. If one queue starts at offset 0
    // and the other at 65000, 100000 equal bytes are compared as 536, 65000, 536 and 33928.
    while (left > 0) {
        uint32_t la = (sa == _impl->tail ? _impl->write_offset : kSegmentSize) - oa;
        uint32_t lb = (sb == other._impl->tail ? other._impl->write_offset : kSegmentSize) - ob;
        size_t take = la < lb ? la : lb;
        if (take > left)
            take = left;
        if (std::memcmp(sa->data + oa, sb->data + ob, take) != 0)
            return false;
        left -= take;
        oa += static_cast<uint32_t>(take);
        ob += static_cast<uint32_t>(take);
        if (oa == kSegmentSize && sa->next) {
            sa = sa->next;
            oa = 0;
        }
        if (ob == kSegmentSize && sb->next) {
            sb = sb->next;
            ob = 0;
        }
    }
    return true;
}
