// Tells when the entries of a folder may have changed, so that a file dropped there is seen at once.
#pragma once

#include <functional>
#include <string>

namespace tavrin::platform {

class FolderWatch {
public:
    virtual ~FolderWatch() = default;
    // From now on, until this object goes, calls `changed` (on a thread of its own, quickly) whenever
    // an entry of `folder` may have been created, written, moved in or out or removed, when the folder
    // goes, and when a folder is at its path again. False when the folder cannot be watched (or this
    // object already watches one).
    virtual bool watch(const std::string& folder, std::function<void()> changed) = 0;
};

}  // namespace tavrin::platform
