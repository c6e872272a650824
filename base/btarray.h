// BtArray: a counted block of constructed elements in C-allocator storage,
// sized exactly (no spare capacity). BtDArray adds appending.
//
// Storage grows with realloc, which moves elements by a plain byte copy: element
// types must tolerate that (int, float, char, BtStr, BtPoint and plain records
// of those do). When the allocator fails the process aborts.
//
// Element access has no bounds test: REQUIRES 0 <= i < count().
#ifndef KVRN_BASE_BTARRAY_H
#define KVRN_BASE_BTARRAY_H

#include <cstdlib>
#include <new>
#include <utility>

template <class T>
class BtArray {
  public:
    explicit BtArray(int n = 0) : _data(nullptr), _count(0) {
        if (n > 0) {
            _data = _allocate(nullptr, n);
            for (int i = 0; i < n; ++i) {
                new (&_data[i]) T();
            }
            _count = n;
        }
    }
    BtArray(const BtArray& o) : _data(nullptr), _count(0) { _copyFrom(o); }
    BtArray& operator=(const BtArray& o) {
        if (this != &o) {
            _clear();
            _copyFrom(o);
        }
        return *this;
    }
    virtual ~BtArray() { _destroyAll(); }

    int count() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    T& operator[](int i) { return _data[i]; }
    const T& operator[](int i) const { return _data[i]; }
    T* data() { return _data; }
    const T* data() const { return _data; }
    T* begin() { return _data; }
    T* end() { return _data + _count; }
    const T* begin() const { return _data; }
    const T* end() const { return _data + _count; }

    // Index of the first element equal to v, or -1.
    int find(const T& v) const {
        for (int i = 0; i < _count; ++i) {
            if (_data[i] == v) {
                return i;
            }
        }
        return -1;
    }

    // Exactly n elements afterwards: the first min(n, count) kept, new ones copied
    // from fill. n equal to the count changes nothing; n <= 0 clears.
    void _resize(int n, const T& fill) {
        if (n == _count) {
            return;
        }
        if (n <= 0) {
            _clear();
            return;
        }
        if (n < _count) {
            for (int i = n; i < _count; ++i) {
                _data[i].~T();
            }
            _count = n;
            _data = _allocate(_data, n);
            return;
        }
        // fill may live in this array: copy it before the storage moves.
        T keep(fill);
        _data = _allocate(_data, n);
        for (int i = _count; i < n; ++i) {
            new (&_data[i]) T(keep);
        }
        _count = n;
    }
    void _resize(int n) { _resize(n, T()); }

    void _clear() {
        _destroyAll();
        _data = nullptr;
        _count = 0;
    }

  protected:
    static T* _allocate(T* old, int n) {
        void* p = std::realloc(static_cast<void*>(old), sizeof(T) * static_cast<size_t>(n));
        if (p == nullptr) {
            std::abort();
        }
        return static_cast<T*>(p);
    }

    void _destroyAll() {
        for (int i = 0; i < _count; ++i) {
            _data[i].~T();
        }
        std::free(static_cast<void*>(_data));
    }

    void _copyFrom(const BtArray& o) {
        if (o._count > 0) {
            _data = _allocate(nullptr, o._count);
            for (int i = 0; i < o._count; ++i) {
                new (&_data[i]) T(o._data[i]);
            }
            _count = o._count;
        }
    }

    T* _data;
    int _count;
};

template <class T>
class BtDArray : public BtArray<T> {
  public:
    explicit BtDArray(int n = 0) : BtArray<T>(n) {}

    // Grows by exactly one element holding v; returns its index.
    int append(const T& v) {
        // v may live in this array: copy it before the storage moves.
        T keep(v);
        this->_data = BtArray<T>::_allocate(this->_data, this->_count + 1);
        new (&this->_data[this->_count]) T(std::move(keep));
        return this->_count++;
    }
    BtDArray& operator+=(const T& v) {
        append(v);
        return *this;
    }
};

#endif  // KVRN_BASE_BTARRAY_H
