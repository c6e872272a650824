/*
 * Finds a built-in asset by its exact request path, in table order.
 */
#include "apps/view/assets.h"

namespace kvrnview {

const Asset* FindAsset(const std::string& path) {
    for (const Asset* a = kAssets; a->path; ++a) {
        if (path == a->path) {
            return a;
        }
    }
    return nullptr;
}

}  // namespace kvrnview
