/*
 * Keeps errors and warnings as a linked chain, newest record first, with theExceptObj as the
 * process-wide holder. Recording formats the message and pushes a record that takes the old head
 * as its detail; checking prints the chain, clears the holder and tells whether the head was an
 * error. A record owns the one below it, so copies are deep, and both copying and destruction walk
 * the chain in a loop.
 */
#include "base/btexcept.h"

#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "base/btsstream.h"
#include "base/btstrutil.h"

BtExceptionHandler theExceptObj;

namespace {

// Messages are cut to 1023 characters.
BtStr formatMessage(const char* format, va_list args) {
    char buf[1024];
    // vsnprintf terminates even a cut message, so buf can be read as a C string. A null format
    // gives an empty message.
    std::vsnprintf(buf, sizeof(buf), format ? format : "", args);
    return BtStr(buf);
}

// Null stays null, so copying an empty holder gives an empty holder.
BtExcept* copyChain(const BtExcept* e) {
    return e ? new BtExcept(*e) : nullptr;
}

void endLine(std::ostream& out) {
    out << '\n';
    out.flush();
}

// The message wrapped at 70 columns, continuation lines under the first
// character after the prefix.
void writeWrapped(std::ostream& out, const BtStr& message, const char* indent) {
    BtStr wrapped = BtWrapString(message, 70, 8);
    const char* t = wrapped.text();
    int n = wrapped.length();
    int start = 0;
    // A newline ends the piece [start, i) and the indent opens the next one. For "ab\ncd", i = 2
    // writes "ab", start becomes 3, and the write after the loop puts out "cd".
    for (int i = 0; i < n; ++i) {
        if (t[i] == '\n') {
            out.write(t + start, i - start);
            out << '\n' << indent;
            start = i + 1;
        }
    }
    out.write(t + start, n - start);
}

}  // namespace

// ---- BtExcept ----

BtExcept::BtExcept(bool isWarning, const BtStr& message, BtExcept* detail)
    : _isWarning(isWarning), _message(message), _detail(detail) {}

BtExcept::BtExcept(const BtExcept& o)
    : _isWarning(o._isWarning), _message(o._message), _detail(nullptr) {
    // Iterative so that long chains do not deepen the stack.
    BtExcept* tail = this;
    for (const BtExcept* src = o._detail; src != nullptr; src = src->_detail) {
        // The new record gets a null detail and is linked at the tail, which keeps the order of
        // the source and leaves the chain terminated after each step.
        tail->_detail = new BtExcept(src->_isWarning, src->_message, nullptr);
        tail = tail->_detail;
    }
}

BtExcept& BtExcept::operator=(const BtExcept& o) {
    if (this != &o) {
        // Copying comes before the delete because o may be a record in this object's own chain,
        // which the delete frees.
        BtExcept copy(o);
        delete _detail;
        _isWarning = copy._isWarning;
        _message = copy._message;
        _detail = copy._detail;
        // The chain now belongs to this object. Without this line the destructor of copy would
        // free it.
        copy._detail = nullptr;
    }
    return *this;
}

BtExcept::~BtExcept() {
    // Unlink the chain first so that destroying it is iterative.
    BtExcept* d = _detail;
    _detail = nullptr;
    while (d != nullptr) {
        BtExcept* next = d->_detail;
        // Detached before the delete, so the destructor of d finds no detail to walk and the call
        // depth does not depend on the chain length.
        d->_detail = nullptr;
        delete d;
        d = next;
    }
}

void BtExcept::extend(const BtStr& text) {
    BtStr m(_message.text(), _message.length());
    m += "\n";
    m += text;
    _message = m;
}

void BtExcept::preExtend(const BtStr& text) {
    BtStr m(text.text(), text.length());
    m += "\n";
    m += _message;
    _message = m;
}

// ---- BtExceptionHandler ----

BtExceptionHandler::BtExceptionHandler(const BtExceptionHandler& o) : _head(copyChain(o._head)) {}

BtExceptionHandler& BtExceptionHandler::operator=(const BtExceptionHandler& o) {
    if (this != &o) {
        // Copied before the old chain is freed: if an allocation throws, this holder still has its
        // old records.
        BtExcept* copy = copyChain(o._head);
        delete _head;
        _head = copy;
    }
    return *this;
}

BtExceptionHandler::~BtExceptionHandler() {
    clear();
}

void BtExceptionHandler::_push(bool isWarning, const BtStr& message) {
    // Ownership of the old head passes to the new record. With nothing held, the null head becomes
    // the end of the chain.
    _head = new BtExcept(isWarning, message, _head);
}

void BtExceptionHandler::setAsError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BtStr m = formatMessage(format, args);
    va_end(args);
    _push(false, m);
}

void BtExceptionHandler::setAsWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BtStr m = formatMessage(format, args);
    va_end(args);
    _push(true, m);
}

void BtExceptionHandler::extendException(const char* format, ...) {
    if (_head == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    // The text is complete in its own string before the record changes, so an argument may point
    // into the current message.
    BtStr m = formatMessage(format, args);
    va_end(args);
    _head->extend(m);
}

void BtExceptionHandler::preExtendException(const char* format, ...) {
    if (_head == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    BtStr m = formatMessage(format, args);
    va_end(args);
    _head->preExtend(m);
}

void BtExceptionHandler::clear() {
    delete _head;
    _head = nullptr;
}

// ---- free functions ----

void BtError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BtStr m = formatMessage(format, args);
    va_end(args);
    theExceptObj._push(false, m);
}

void BtWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BtStr m = formatMessage(format, args);
    va_end(args);
    theExceptObj._push(true, m);
}

bool BtCheckException() {
    BtExcept* e = theExceptObj.exception();
    if (e == nullptr) {
        return false;
    }
    // Read the kind now: clear() below deletes the record e points to.
    bool isError = e->isError();
    BtPrintException(std::cerr, *e);
    theExceptObj.clear();
    return isError;
}

bool BtCheckException(const char* format, ...) {
    if (theExceptObj.errorOccurred()) {
        va_list args;
        va_start(args, format);
        BtStr m = formatMessage(format, args);
        va_end(args);
        // The context is itself recorded as an error, so the plain check that follows still
        // returns true.
        theExceptObj._push(false, m);
    }
    return BtCheckException();
}

void BtPrintException(std::ostream& out, const BtExcept& e) {
    const char* prefix = e.isWarning() ? "WARNING: " : "ERROR: ";
    // Nine and seven spaces, the widths of the two prefixes. Details are printed with this indent
    // and no prefix of their own, so an older error below a warning shows only its text.
    const char* indent = e.isWarning() ? "         " : "       ";
    endLine(out);
    endLine(out);
    out << prefix;
    writeWrapped(out, e.message(), indent);
    endLine(out);
    for (const BtExcept* d = e.detail(); d != nullptr; d = d->detail()) {
        out << indent;
        writeWrapped(out, d->message(), indent);
        endLine(out);
    }
    endLine(out);
}

void BtGetExceptionStr(BtStr* text, const BtExcept& e) {
    // The same printer writes into memory here, which keeps the string and the printed form
    // identical.
    BtOSStream out;
    BtPrintException(out, e);
    *text = out.toBtStr();
}
