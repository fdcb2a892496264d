// An owning pointer to an object whose class may be incomplete where the pointer is held.
// The deleter is a plain function chosen where the object is made (and its class complete),
// so the holder never deletes an incomplete type.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class LateOwned {
public:
    using Deleter = void (*)(T*);

    LateOwned() = default;
    LateOwned(std::nullptr_t) {}
    LateOwned(T* object, Deleter deleter) : mObject(object), mDelete(deleter) {}
    LateOwned(LateOwned&& other) noexcept
        : mObject(std::exchange(other.mObject, nullptr)), mDelete(other.mDelete) {}
    LateOwned& operator=(LateOwned&& other) noexcept {
        if (this != &other) {
            reset();
            mObject = std::exchange(other.mObject, nullptr);
            mDelete = other.mDelete;
        }
        return *this;
    }
    LateOwned(const LateOwned&) = delete;
    LateOwned& operator=(const LateOwned&) = delete;
    ~LateOwned() { reset(); }

    void reset() {
        if (mObject) mDelete(std::exchange(mObject, nullptr));
    }
    T* release() { return std::exchange(mObject, nullptr); }
    T* get() const { return mObject; }
    T& operator*() const { return *mObject; }
    T* operator->() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
    Deleter mDelete = nullptr;
};

// Takes ownership of object; call it where T is complete.
template <class T>
LateOwned<T> make_late_owned(T* object) {
    return LateOwned<T>(object, [](T* p) { delete p; });
}
