// The page, its scripts and three.js, built into the program: kvrn-view serves
// these and nothing from the file system.
#ifndef KVRN_APPS_VIEW_ASSETS_H
#define KVRN_APPS_VIEW_ASSETS_H

#include <cstddef>
#include <string>

namespace kvrnview {

struct Asset {
    const char* path;  // the request path, e.g. "/view.js"
    const char* type;  // its content type
    const unsigned char* data;
    std::size_t size;
};

// Every asset; the list ends with an entry whose path is null.
extern const Asset kAssets[];

// The asset served at PATH, or null.
const Asset* FindAsset(const std::string& path);

}  // namespace kvrnview

#endif  // KVRN_APPS_VIEW_ASSETS_H
