// Random sequences of sharing and changing operations on a pool of strings,
// checked after every step against std::string models. Any write that reaches a
// string it should not (a missed copy on modify, a wrong offset) shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/btstr.h"

namespace {

// Both members take the same operation in each step, so an operation changed on one side only
// makes the next comparison fail.
struct Slot {
    BtStr str;
    std::string model;
};

// Gives the last n characters, as right() does: nothing for n below 1, the whole text for n beyond
// its size. "abcd" with n = 2 gives k = 2 and substr(2), "cd".
std::string modelRight(const std::string& s, int n) {
    if (n < 1) {
        return "";
    }
    // Without this limit s.size() - k would wrap around and substr would throw.
    size_t k = static_cast<size_t>(n) > s.size() ? s.size() : static_cast<size_t>(n);
    return s.substr(s.size() - k);
}

// The pattern must not be empty, since an empty one is found at every position and the loop would
// not end.
void modelReplaceAll(std::string* s, const std::string& pat, const std::string& rep) {
    size_t pos = s->find(pat);
    while (pos != std::string::npos) {
        s->replace(pos, pat.size(), rep);
        // Searching on behind the inserted text keeps a replacement that contains the pattern,
        // such as "a" by "a,b", from being replaced again.
        pos = s->find(pat, pos + rep.size());
    }
}

TEST(BtStrModelTest, RandomSharingAndChangesMatchTheModel) {
    // The picks below use the literal 7 for the number of entries, so a new entry needs that
    // number changed too.
    const char* const pieces[] = {"a", "bc", "xyz", "  ", "a,b", "0123456789", ""};
    const int kSlots = 6;
    Slot slots[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        slots[i].str = pieces[i];
        slots[i].model = pieces[i];
    }
    // The fixed seed repeats the same sequence on each run, so the step named in a failure can be
    // reached again.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    for (int step = 0; step < 20000; ++step) {
        // Both picks may give the same slot, which covers self-assignment and appending a string
        // to itself.
        Slot& a = slots[pick(kSlots)];
        Slot& b = slots[pick(kSlots)];
        const char* piece = pieces[pick(7)];
        int len = static_cast<int>(a.model.size());
        // The range includes len itself, so changes at the very end occur, while the model never
        // gets a position that makes std::string throw.
        int pos = len ? pick(len + 1) : 0;
        int n = pick(4);
        int op = pick(12);
        switch (op) {
            case 0:  // share
                a.str = b.str;
                a.model = b.model;
                break;
            case 1:  // suffix view
                a.str = b.str.right(n);
                a.model = modelRight(b.model, n);
                break;
            case 2:
                a.str = b.str.notLeft(n);
                a.model = static_cast<size_t>(n) >= b.model.size() ? "" : b.model.substr(n);
                break;
            case 3:
                a.str.insert(pos, piece);
                a.model.insert(static_cast<size_t>(pos), piece);
                break;
            case 4:
                a.str.remove(pos, n);
                a.model.erase(static_cast<size_t>(pos), static_cast<size_t>(n));
                break;
            case 5:
                a.str.remove(0, n);
                a.model.erase(0, static_cast<size_t>(n));
                break;
            case 6:
                // Empty patterns are left out because modelReplaceAll needs a non-empty one.
                if (*piece != '\0') {
                    std::string rep = pieces[pick(7)];
                    a.str.replaceAll(piece, rep.c_str());
                    modelReplaceAll(&a.model, piece, rep);
                }
                break;
            case 7:
                a.str += b.str;
                a.model += b.model;
                break;
            case 8:
                a.str.lengthTo(n * 3);
                a.model.resize(static_cast<size_t>(n * 3), ' ');
                break;
            case 9:
                if (len > 0) {
                    int i = pick(len);
                    a.str.setChar(i, 'Q');
                    a.model[static_cast<size_t>(i)] = 'Q';
                }
                break;
            case 10:
                a.str.upper();
                for (char& c : a.model) {
                    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
                }
                break;
            case 11:
                a.str.replace(pos, n, piece);
                a.model.replace(static_cast<size_t>(pos), static_cast<size_t>(n), piece);
                break;
        }
        // Keep the texts short so that every path (front removal, growth) recurs.
        if (a.model.size() > 40) {
            a.str.lengthTo(10);
            a.model.resize(10);
        }
        // Checks all slots, not just a, because a write into a shared buffer shows in a slot the
        // step did not name.
        for (int i = 0; i < kSlots; ++i) {
            ASSERT_EQ(slots[i].model, std::string(slots[i].str.text(), slots[i].str.length()))
                << "slot " << i << " after step " << step << " op " << op;
            // No piece holds a zero character, so this fails if the terminator is not exactly at
            // the end of the text.
            ASSERT_EQ(slots[i].model.size(), std::strlen(slots[i].str.text()));
        }
    }
}

}  // namespace
