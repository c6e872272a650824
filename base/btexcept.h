// Errors as values: a failing operation records an error or warning in the
// process-wide holder theExceptObj and returns; its caller tests
// errorOccurred(), reads the message, reports it and clears the holder.
// Records recorded without a clear in between form a chain, newest first.
//
// Nothing here is locked: record, test and clear on one thread at a time.
#ifndef KVRN_BASE_BTEXCEPT_H
#define KVRN_BASE_BTEXCEPT_H

#include <iosfwd>

#include "base/btstr.h"

// One error or warning and the older records below it (owned; deep-copied).
class BtExcept {
  public:
    BtExcept() : _isWarning(false), _message(), _detail(nullptr) {}
    // Takes ownership of detail.
    BtExcept(bool isWarning, const BtStr& message, BtExcept* detail);
    BtExcept(const BtExcept& o);
    BtExcept& operator=(const BtExcept& o);
    ~BtExcept();

    bool isError() const { return !_isWarning; }
    bool isWarning() const { return _isWarning; }
    void setAsError() { _isWarning = false; }
    void setAsWarning() { _isWarning = true; }

    BtStr message() const { return _message; }
    BtExcept* detail() const { return _detail; }
    bool hasDetail() const { return _detail != nullptr; }

    // message + "\n" + text.
    void extend(const BtStr& text);
    // text + "\n" + message.
    void preExtend(const BtStr& text);

  private:
    bool _isWarning;
    BtStr _message;
    BtExcept* _detail;
};

// Holds the newest record of a chain, or nothing.
class BtExceptionHandler {
  public:
    BtExceptionHandler() : _head(nullptr) {}
    BtExceptionHandler(const BtExceptionHandler& o);
    BtExceptionHandler& operator=(const BtExceptionHandler& o);
    ~BtExceptionHandler();

    // Formats (cut to 1023 characters) and pushes a new head; prints nothing.
    void setAsError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setAsWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void _push(bool isWarning, const BtStr& message);

    bool exceptionOccurred() const { return _head != nullptr; }
    explicit operator bool() const { return _head != nullptr; }
    // Only the newest record's kind counts.
    bool errorOccurred() const { return _head != nullptr && _head->isError(); }
    bool warningOccurred() const { return _head != nullptr && _head->isWarning(); }
    // The newest record, or null.
    BtExcept* exception() const { return _head; }

    // Extend the newest record's message; with nothing held they do nothing.
    void extendException(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void preExtendException(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void clear();

  private:
    BtExcept* _head;
};

extern BtExceptionHandler theExceptObj;

void BtError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void BtWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints and clears the global holder's chain (to standard error); true when
// the newest record was an error, false for a warning or nothing held.
bool BtCheckException();
// As above, but when the newest record is an error a further error with the
// formatted context is recorded first, so that it heads the printed chain.
bool BtCheckException(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The fixed text form: blank line, "ERROR: " or "WARNING: " and the message
// wrapped at 70 columns, each detail indented below, a final empty line.
void BtPrintException(std::ostream& out, const BtExcept& e);
// Exactly the characters BtPrintException writes.
void BtGetExceptionStr(BtStr* text, const BtExcept& e);

#endif  // KVRN_BASE_BTEXCEPT_H
