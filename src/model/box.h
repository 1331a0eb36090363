// An optional record held behind a pointer, copied deeply, so that records may nest each other
// (an entity's owner is a user, which is itself an entity) and still be plain values.
#pragma once

#include <cstddef>
#include <utility>

namespace launcher::model {

// Box<T> is absent or owns one T. Unlike std::unique_ptr it copies its value, and unlike
// std::optional it accepts a T that is still incomplete where the Box is declared: the
// operations that need the whole type are captured when a value is first put in.
template <class T>
class Box {
public:
    using value_type = T;

    Box() = default;
    Box(std::nullptr_t) {}
    Box(const T& value) : m_ptr(new T(value)), m_ops(&kOps<>) {}
    Box(T&& value) : m_ptr(new T(std::move(value))), m_ops(&kOps<>) {}

    Box(const Box& other) : m_ptr(other.m_ptr ? other.m_ops->clone(other.m_ptr) : nullptr), m_ops(other.m_ops) {}
    Box(Box&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)), m_ops(other.m_ops) {}
    ~Box() { reset(); }

    Box& operator=(const Box& other) {
        if (this != &other) {
            Box copy(other);
            swap(copy);
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        Box moved(std::move(other));
        swap(moved);
        return *this;
    }
    Box& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    Box& operator=(const T& value) { return *this = Box(value); }
    Box& operator=(T&& value) { return *this = Box(std::move(value)); }

    // Replaces the value with a new T built from args and returns it.
    template <class... Args>
    T& emplace(Args&&... args) {
        Box made;
        made.m_ptr = new T(std::forward<Args>(args)...);
        made.m_ops = &kOps<>;
        swap(made);
        return *m_ptr;
    }

    void reset() {
        if (m_ptr) m_ops->destroy(std::exchange(m_ptr, nullptr));
    }
    void swap(Box& other) noexcept {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_ops, other.m_ops);
    }

    bool has_value() const { return m_ptr != nullptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T* get() { return m_ptr; }
    const T* get() const { return m_ptr; }
    T& operator*() { return *m_ptr; }
    const T& operator*() const { return *m_ptr; }
    T* operator->() { return m_ptr; }
    const T* operator->() const { return m_ptr; }

    // Two boxes are equal when both are absent or both hold equal values.
    friend bool operator==(const Box& a, const Box& b) {
        if (!a.m_ptr || !b.m_ptr) return a.m_ptr == b.m_ptr;
        return *a.m_ptr == *b.m_ptr;
    }
    friend bool operator==(const Box& a, std::nullptr_t) { return a.m_ptr == nullptr; }

private:
    struct Ops {
        void (*destroy)(T*);
        T* (*clone)(const T*);
    };
    // A variable template, so that it is instantiated only where a value is put in and T is
    // complete.
    template <class U = T>
    static constexpr Ops kOps{[](T* p) { delete static_cast<U*>(p); }, [](const T* p) -> T* { return new U(*p); }};

    T* m_ptr = nullptr;
    const Ops* m_ops = nullptr;
};

}  // namespace launcher::model
