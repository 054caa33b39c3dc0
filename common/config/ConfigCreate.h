#pragma once
// The CreateInstance of the configuration section classes: allocates and constructs one
// object and returns it, or null when that fails; no exception leaves it.
#include <new>

namespace kestrin {

template <class T>
T* NewConfigObject() noexcept {
    try {
        return new T();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kestrin
